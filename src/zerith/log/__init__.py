"""zerith.log: house logging and the log viewer; every module here is a C++ extension."""
