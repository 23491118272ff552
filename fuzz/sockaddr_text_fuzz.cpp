// Address text from outside (settings, peers) into both SockAddr::Set forms: no crash, and an
// accepted text keeps its port unwrapped and survives a round trip through ToString.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "base/utfconv.h"
#include "net/sock_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  try {
    text = text::UTF8_UTF16(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::range_error&) {
    return 0;
  }
  Network::SockAddr a;
  if (a.Set(text)) {
    const wchar_t* colon = std::wcschr(text.c_str(), L':');
    if (!colon || std::wcstol(colon + 1, nullptr, 10) != a.GetPort()) std::abort();
    Network::SockAddr back;
    if (!back.Set(a.ToString()) || back != a) std::abort();
  }
  int port = 0;
  if (size >= 4) std::memcpy(&port, data, 4);
  Network::SockAddr b;
  if (b.Set(text, port)) {
    if (port < 0 || port > 65535 || b.GetPort() != port) std::abort();
    Network::SockAddr back;
    if (!back.Set(b.ToString()) || back != b) std::abort();
  }
  return 0;
}
