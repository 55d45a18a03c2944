// Error texts for failed file operations, in the form operators read in logs:
// "open /etc/quarvel-proxy/proxy.crt: no such file or directory".
#pragma once

#include <string>
#include <string_view>

namespace quarvel {

// The lower-case text of an errno value ("permission denied").
std::string ErrnoText(int err);
// "<op> <path>: <ErrnoText(err)>".
std::string PathError(std::string_view op, std::string_view path, int err);

}  // namespace quarvel
