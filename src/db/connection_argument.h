// The connection string given to a command-line tool: either the ODBC string itself or
// "@FILE", a file holding it (such as the dsn file of a database directory), which keeps the
// database password off the command line where other users could read it.
#pragma once

#include <string>

namespace tracker {

// Throws std::runtime_error when "@FILE" cannot be read or is empty, and when the argument
// is neither @FILE nor KEY=value pairs (a file name given without its @, say).
std::string connectionStringFromArgument(const std::string& arg);

}  // namespace tracker
