#include "db/connection_argument.h"

#include <fstream>
#include <stdexcept>

namespace tracker {

std::string connectionStringFromArgument(const std::string& arg) {
  if (arg.empty() || arg[0] != '@') {
    // A connection string is KEY=value pairs; anything else would come back from the driver
    // manager as an unrelated "data source name not found".
    if (arg.find('=') != std::string::npos) return arg;
    if (std::ifstream(arg)) throw std::runtime_error("\"" + arg + "\" is not a connection string; to read one from this file, give @" + arg);
    throw std::runtime_error("\"" + arg + "\" is not a connection string (KEY=value;...) nor @FILE");
  }
  const std::string path = arg.substr(1);
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) throw std::runtime_error("cannot read " + path);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) throw std::runtime_error(path + " is empty");
  return line;
}

}  // namespace tracker
