#include "support/address_spellings.h"

#include <fmt/format.h>

std::vector<std::string> address_spellings(int saved, int other, std::string_view path) {
  const std::string templates[] = {
      "http://127.0.0.1:{s}\\@127.0.0.1:{o}/{p}",
      "http://127.0.0.1:{s}\\\\@127.0.0.1:{o}/{p}",
      "http://127.0.0.1:{s}/{p}\\@127.0.0.1:{o}",
      "http://127.0.0.1:{s}%40127.0.0.1:{o}/{p}",
      "http://127.0.0.1:{o}%40@127.0.0.1:{s}/{p}",
      "http://127.0.0.1%3A{o}@127.0.0.1:{s}/{p}",
      "http://user:secret@127.0.0.1:{s}/{p}",
      "http://@127.0.0.1:{s}/{p}",
      " http://127.0.0.1:{s}/{p}",
      "http://127.0.0.1:{s}/{p} ",
      "http://127.0.0.1:{s}\t@127.0.0.1:{o}/{p}",
      "http://127.0.0.1:\t{s}/{p}",
      "http://127.0.0.1:{s}\n@127.0.0.1:{o}/{p}",
      "http\r\n://127.0.0.1:{s}/{p}",
      "HTTP://127.0.0.1:{s}/{p}",
      "hTtP://127.0.0.1:{s}/{p}",
      "http://127.0.0.1.:{s}/{p}",
      "http://0x7f.1:{s}/{p}",
      "http://2130706433:{s}/{p}",
      "http://%31%32%37.0.0.1:{s}/{p}",
      "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1:{s}/{p}",
      "http://127.0.0.1:0{s}/{p}",
      "http://[::ffff:127.0.0.1]:{s}/{p}",
      "http://[::1%25lo]:{s}/{p}",
      "http:\\\\127.0.0.1:{s}/{p}",
      "http:127.0.0.1:{s}/{p}",
      "http:///127.0.0.1:{s}/{p}",
      "http://127.0.0.1:{s}#@127.0.0.1:{o}/{p}",
      "http://127.0.0.1:{s}?@127.0.0.1:{o}/{p}",
      "http://127.0.0.1:{s}/{p}/../..\\..\\@127.0.0.1:{o}",
  };
  std::vector<std::string> out;
  for (const std::string& text : templates)
    out.push_back(fmt::format(fmt::runtime(text), fmt::arg("s", saved), fmt::arg("o", other), fmt::arg("p", path)));
  return out;
}
