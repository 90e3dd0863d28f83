import pathlib
import sys

# tests/_support is imported as `_support` by the test files.
sys.path.insert(0, str(pathlib.Path(__file__).parent))
