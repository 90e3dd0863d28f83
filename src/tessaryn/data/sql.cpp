// tessaryn.data.sql: the SQL data managers.
//
// DataManagerSql keeps the processed rows of a coreset tree (and on request
// the original rows) in tables of an SQL database reached through a
// connection the caller hands in; the table primitives (creating, appending,
// replacing) are left to a subclass.  DataManagerSqlite keeps them in an
// SQLite database file or in memory, reached through Python's sqlite3
// connections, and appends through one background writer.
//
// This file is the module's only init: the names taken from other modules,
// the bound of query parameters and the assembly of both classes.  The
// members are registered by the sql_*.cpp files (see sql_internal.hpp).
#include "sql_internal.hpp"

#include <cctype>

using namespace tessaryn;
using namespace tessaryn::sql;

namespace {

// "3.40.1" -> {3, 40, 1}; false when a part is not a number.
bool version_numbers(const std::string &text, std::vector<long> &out) {
    out.clear();
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find('.', i);
        if (j == std::string::npos) j = text.size();
        if (j == i || j - i > 9) return false;
        long v = 0;
        for (std::size_t k = i; k < j; ++k) {
            if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
            v = v * 10 + (text[k] - '0');
        }
        out.push_back(v);
        i = j + 1;
    }
    return !out.empty();
}

// The most bound parameters one statement may carry on the SQLite library
// of version `text`: 100000 from 3.32.0 on (compared as version numbers),
// 999 before, and 999 for a version text that cannot be read.
long query_variables_bound(const py::handle &version) {
    std::vector<long> v;
    if (!PyUnicode_Check(version.ptr()) ||
        !version_numbers(py::str(version).cast<std::string>(), v))
        return 999;
    const std::vector<long> limit{3, 32, 0};
    for (std::size_t k = 0; k < limit.size(); ++k) {
        const long part = k < v.size() ? v[k] : 0;
        if (part != limit[k]) return part < limit[k] ? 999 : 100000;
    }
    return 100000;
}

}  // namespace

TESSARYN_MODULE(sql, m) {
    m.doc(
        "SQL stores: `DataManagerSql` over a caller's connection and `DataManagerSqlite`\nwith its "
        "background writer.");
    m.imports(
        "import abc\n"
        "import functools\n"
        "import os\n"
        "import pathlib\n"
        "import shutil\n"
        "import sqlite3\n"
        "import uuid\n"
        "import threading\n"
        "from contextlib import closing\n"
        "from typing import Iterable, Union, Optional\n"
        "import numpy as np\n"
        "import pandas as pd\n"
        "from pandas.io.sql import SQLiteTable, pandasSQL_builder\n"
        "from tessaryn.data.common import DMSchemaSql, DMSchemaSqlite, Dataset\n"
        "from tessaryn.data.manager import DataManagerBase\n"
        "from tessaryn.data.helpers import transaction, DMThreadPoolExecutor\n"
        "from tessaryn.utils import user_warning\n"
        "from tessaryn.core.helpers import align_arrays_by_key\n");

    py::object sql_cls = m.cls("DataManagerSql", {m.attr("DataManagerBase")})
                             .order({"schema_cls",
                                     "MAX_QUERY_VARIABLES_NUMBER",
                                     "__init__",
                                     "connector",
                                     "table_name",
                                     "create_table_from_df",
                                     "add",
                                     "update_data",
                                     "_get_connection",
                                     "_prepare_schema",
                                     "_read_data",
                                     "_replace",
                                     "_remove",
                                     "_remove_nodes",
                                     "_get_removed",
                                     "_save_selected_samples",
                                     "_query_params_to_chunks",
                                     "_get_by_index",
                                     "_get_orig_by_index",
                                     "_held_indices",
                                     "_close"})
                             .build();

    m.functions();  // sqlite_version

    // Asked once, when the class is made.
    py::object version = m.attr("sqlite_version")();
    py::object lite =
        m.cls("DataManagerSqlite", {sql_cls})
            .attr("MAX_QUERY_VARIABLES_NUMBER", py::int_(query_variables_bound(version)))
            .order({"schema_cls",
                    "MAX_COLUMNS",
                    "MAX_QUERY_VARIABLES_NUMBER",
                    "copy_using_sqlite_backup",
                    "async_save",
                    "async_save_queue_maxsize",
                    "connection_timeout",
                    "__init__",
                    "sql_version",
                    "connector",
                    "db_file",
                    "in_memory",
                    "create_table_from_df",
                    "exists",
                    "add",
                    "_add",
                    "_begin_write_log",
                    "_undo_write_log",
                    "_end_write_log",
                    "_commit",
                    "update_data",
                    "_save",
                    "_load",
                    "_init_async_executor",
                    "_handle_async_error",
                    "_check_transaction_errors",
                    "_get_params",
                    "_connect",
                    "_get_connection",
                    "_close",
                    "close",
                    "__del__"})
            .build();

    // The writing methods run under the manager's transaction: a kept
    // failure of the writer is raised first, then the method holds tran_lock.
    py::object transaction = m.attr("transaction");
    py::dict own = lite.attr("__dict__");
    for (const char *name : {"create_table_from_df", "add", "update_data"})
        if (own.contains(name)) lite.attr(name) = transaction(own[name]);
}
