#include "support/network_isolation.h"

#include <fstream>
#include <string>

// /proc/net/dev lists the interfaces of this process's network namespace (unlike /sys/class/net, which
// shows the namespace sysfs was mounted in).
bool network_isolated() {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  bool only_lo = true;
  while (std::getline(dev, line)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    ++interfaces;
    only_lo &= name == "lo";
  }
  return interfaces > 0 && only_lo;
}
