// DataManagerHDF5: giving back the space of removed objects.
//
// HDF5 does not reuse the space of a removed dataset once the file is
// closed, and the store removes objects all the time: a stream of partial
// builds writes the buffer node's rows again on every call and drops them
// when they become a leaf, so without help the file grows with every row
// ever buffered.  Once the file has grown well past what its datasets hold,
// every object is copied into a fresh file beside it (HDF5's own object copy,
// which keeps each dataset's chunks, filters and checksums as they are), the
// copy is flushed to disk, and it takes the store's name by one rename.  A
// failure or a kill at any point leaves the store file as it was, since it
// is not touched until the rename; a copy cut short is removed by the next
// one.
//
// The checks are cheap: the file's size is read at every commit, the
// datasets' sizes (a walk over the file's objects) only once the file has
// outgrown what the last walk found it could hold, or after the buffer's
// rows were removed, and a copy is made only when the file is more than half
// again as large as its datasets, and half again as large as the last copy.  So copies come
// at most once per growth of the file by half, and their cost is spread over
// the writes that made the space.
#include "hdf5_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace {

// The file may be this many times the bytes its datasets hold (plus
// kSlackBytes) before it is copied.
constexpr double kWasteRatio = 1.5;
// A file is looked at (and copied) again only once it has grown by this
// factor since its last copy or look.
constexpr double kGrowth = 1.5;
constexpr long long kSlackBytes = 256LL << 10;
// The name of a compacted copy in the making: "." + file name + this + a
// random hexadecimal text.
constexpr const char *kCopyTag = ".compact-";

// Per store file (by file key), used under the HDF5 lock: the file as last
// seen (its inode), its size after the last copy, and the size at which it
// is looked at again.
struct SpaceState {
    long long ino = -1;
    long long copied = 0;
    long long next_look = 0;
};

std::map<std::string, SpaceState> &space_states() {
    // Never destroyed: used until the interpreter ends.
    static auto *states = new std::map<std::string, SpaceState>();
    return *states;
}

// Whether a PyTables or h5py handle of this process has the file `key` open:
// it would go on writing to the replaced file, so nothing is copied then.
// True when that cannot be told.
bool open_elsewhere(const std::string &key) {
    try {
        for (py::handle name : mattr("pt").attr("file").attr("_open_files").attr("filenames"))
            if (file_key(py::reinterpret_borrow<py::object>(name)) == key) return true;
        py::object h5f = mattr("h5py").attr("h5f");
        for (py::handle id : h5f.attr("get_obj_ids")(py::arg("types") = h5f.attr("OBJ_FILE"))) {
            py::object name = mattr("os").attr("fsdecode")(id.attr("name"));
            if (file_key(name) == key) return true;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
    return false;
}

// Bytes that the datasets of the open h5py file `f` take in the file.
long long dataset_bytes(const py::object &f) {
    py::object h5py = mattr("h5py");
    py::object h5o = h5py.attr("h5o");
    py::object dataset_id = h5py.attr("h5d").attr("DatasetID");
    py::object fid = f.attr("id");
    py::list names;
    h5o.attr("visit")(fid, names.attr("append"));
    long long total = 0;
    for (py::handle name : names) {
        py::object obj = h5o.attr("open")(fid, name);
        if (py::isinstance(obj, dataset_id))
            total += obj.attr("get_storage_size")().cast<long long>();
    }
    return total;
}

void fsync_path(const std::string &path, int flags) {
    py::gil_scoped_release nogil;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Remove copies that an earlier process left when it was cut short.
void remove_cut_copies(const py::object &os, const py::object &folder, const std::string &base) {
    const std::string prefix = "." + base + kCopyTag;
    for (py::handle entry : os.attr("listdir")(folder)) {
        const std::string name = text_of(entry);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        try {
            os.attr("unlink")(os.attr("path").attr("join")(folder, entry));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// Copy every object of the store file into a fresh file and put it in the
// store's place.  The new file's size; raises when anything fails, the store
// file then being as it was.
long long copy_into_fresh_file(const py::object &self, const std::string &path, long long reserve) {
    py::object os = mattr("os");
    py::object ospath = os.attr("path");
    py::str where(path);
    py::object folder = ospath.attr("dirname")(where);
    const std::string base = text_of(ospath.attr("basename")(where));
    remove_cut_copies(os, folder, base);
    const std::string tmp = text_of(ospath.attr("join")(
        folder,
        py::str("." + base + kCopyTag + text_of(mattr("uuid").attr("uuid4")().attr("hex")))));
    try {
        // PyTables makes the file, with the root group it gives every
        // store; h5py copies the objects below it.
        mattr("pt").attr("open_file")(py::str(tmp), py::arg("mode") = "w").attr("close")();
        struct stat src_before {};
        struct stat src_after {};
        bool src_still = false;
        {
            SpaceReservation space(tmp, reserve, std::string("a compacted copy of the store"));
            py::object src = self.attr("_get_connection_h5")(py::arg("mode") = "r");
            src_still = ::stat(path.c_str(), &src_before) == 0;
            with_conn(src, [&]() {
                py::object dst = mattr("h5py").attr("File")(py::str(tmp), py::arg("mode") = "r+");
                with_conn(dst, [&]() {
                    py::object src_attrs = src.attr("attrs");
                    py::object dst_attrs = dst.attr("attrs");
                    for (py::handle name : py::list(src_attrs.attr("keys")()))
                        if (!contains(dst_attrs, name)) dst_attrs[name] = src_attrs[name];
                    for (py::handle name : py::list(src.attr("keys")()))
                        src.attr("copy")(src[name], dst, py::arg("name") = name);
                });
            });
            src_still = src_still && ::stat(path.c_str(), &src_after) == 0 &&
                        src_after.st_ino == src_before.st_ino &&
                        src_after.st_size == src_before.st_size &&
                        src_after.st_mtim.tv_sec == src_before.st_mtim.tv_sec &&
                        src_after.st_mtim.tv_nsec == src_before.st_mtim.tv_nsec &&
                        src_after.st_ctim.tv_sec == src_before.st_ctim.tv_sec &&
                        src_after.st_ctim.tv_nsec == src_before.st_ctim.tv_nsec;
        }
        mattr("shutil").attr("copymode")(where, py::str(tmp));
        fsync_path(tmp, O_RDONLY);
        os.attr("replace")(py::str(tmp), where);
        fsync_path(text_of(folder), O_RDONLY | O_DIRECTORY);
        // The copy holds the very objects and attributes of the file it was
        // made from, which did not change while it was copied: what the
        // header check and the repair after a kill found of that file holds
        // for the copy.
        struct stat copy {};
        if (src_still && ::stat(path.c_str(), &copy) == 0) {
            header_check_carry(src_before, copy);
            repair_carry(path, (long long)src_before.st_ino, (long long)copy.st_ino);
        }
    } catch (...) {
        try {
            if (truthy(ospath.attr("lexists")(py::str(tmp)))) os.attr("unlink")(py::str(tmp));
        } catch (py::error_already_set &) {
        }
        throw;
    }
    return os.attr("stat")(where).attr("st_size").cast<long long>();
}

}  // namespace

namespace tessaryn::hdf5 {

void give_back_space(const py::object &self, bool removed) {
    with_hdf5_lock([&]() {
        py::object os = mattr("os");
        py::object db_file = self.attr("db_file");
        if (db_file.is_none()) return;
        const std::string key = file_key(db_file);
        py::object st;
        try {
            st = os.attr("stat")(py::str(key));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            return;
        }
        const long long size = st.attr("st_size").cast<long long>();
        const long long ino = st.attr("st_ino").cast<long long>();
        SpaceState &state = space_states()[key];
        if (state.ino != ino) state = SpaceState{ino, 0, 0};
        if ((double)size < kGrowth * (double)state.copied) return;
        if (!removed && size < state.next_look) return;
        end_write_session(key);
        if (open_elsewhere(key)) return;
        try {
            long long data = 0;
            py::object f = self.attr("_get_connection_h5")(py::arg("mode") = "r");
            with_conn(f, [&]() { data = dataset_bytes(f); });
            const double limit = kWasteRatio * (double)data + (double)kSlackBytes;
            if ((double)size <= limit) {
                state.next_look = std::max((long long)limit, size + size / 10);
                return;
            }
            const long long now = copy_into_fresh_file(self, key, size + kWriteOverheadBytes);
            const long long new_ino =
                os.attr("stat")(py::str(key)).attr("st_ino").cast<long long>();
            state = SpaceState{new_ino, now, (long long)(kGrowth * (double)now)};
        } catch (py::error_already_set &e) {
            // The store is whole as it is: a copy that cannot be made (a full
            // disk, a file another program holds) is tried again later.
            if (!e.matches(PyExc_Exception)) throw;
            state.next_look = (long long)(kGrowth * (double)size);
        }
    });
}

}  // namespace tessaryn::hdf5
