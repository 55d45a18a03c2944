#include "wire/config.h"

namespace quarvel {

Config conf;
std::string platformOs;

}  // namespace quarvel
