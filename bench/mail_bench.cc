// MIME reading beside Python's email package, in the same run, on one corpus of generated mails
// (multipart alternatives, Base64 and quoted-printable parts, HTML-only mail, attachments, plain mail):
// each side reads every mail to its plain text, else its HTML body. Goal: at least 10x faster. Prints the
// ratio.
//
// With "--fetch HOST PORT USER PASSWORD" it instead fetches every message of that IMAPS mailbox with our
// IMAP client (UID SEARCH ALL, then one UID FETCH BODY.PEEK[] each) and prints the seconds it took;
// bench/mail_fetch_bench.sh runs it beside Python's imaplib against Dovecot.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/imap_client.h"
#include "mail/mime_reader.h"
#include "platform/process.h"
#include "platform/random.h"

namespace fs = std::filesystem;

namespace {
// The mail's number modulo 4 picks its form, so 3000 gives 750 mails of each of the four.
constexpr int kMails = 3000;
// Both sides get this number of passes; 5 over 3000 mails makes 15,000 reads each.
constexpr int kRounds = 5;

// The accented letters are two bytes each in UTF-8, which gives the quoted-printable encoder
// something to escape in every line.
std::string paragraph(int i) {
  std::string text;
  for (int k = 0; k < 12; ++k)
    text += fmt::format("Line {} of mail {}: the quarterly numbers are in, café and naïve résumé included.\r\n", k, i);
  return text;
}

// Escapes only "=" and bytes from 0x80 up, so "é" becomes "=C3=A9" while CR LF passes through as a
// line break. The loop variable must be unsigned: as a signed char, no byte would reach 0x80.
std::string qp_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x80 || c == '=') out += fmt::format("={:02X}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// Every line ends in CR LF, the last one too, so a caller can append a "--" boundary directly and
// it starts its own line. The 20,000-byte attachment becomes 26,668 characters: 350 lines of 76
// and one of 68.
std::string base64_lines(const std::string& text) {
  const std::string encoded = base64_encode(as_bytes(text));
  std::string out;
  for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\r\n";
  return out;
}

// Depends on nothing but the number, so every run builds the same corpus. The shared head stops
// without its blank line; each case adds its own content headers and then the empty line that ends
// them.
std::string generated_mail(int i) {
  const std::string head = fmt::format(
      "From: \"Sender {0}\" <sender{0}@example.org>\r\nTo: agent@example.com\r\nSubject: =?UTF-8?B?{1}?=\r\n"
      "Message-ID: <m{0}@example.org>\r\nMIME-Version: 1.0\r\n",
      i, base64_encode(as_bytes(fmt::format("Rapport n° {}", i))));
  const std::string text = paragraph(i);
  const std::string html = "<html><head><style>p { color: red }</style></head><body><p>" + text + "</p><br></body></html>";
  switch (i % 4) {
    // The HTML part stands first, so a reader that wants plain text has to look past it.
    case 0:
      return head + "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(html) +
             "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
             qp_encode(text) + "\r\n--alt--\r\n";
    case 1:
      return head + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp_encode(html) + "\r\n";
    case 2:
      return head + "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(text) +
             "--mix\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(std::string(20000, 'z')) + "--mix--\r\n";
    default:
      return head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text;
  }
}

// Loads all files before its clock starts, leaving interpreter start, imports and disk reads out
// of the time. It prints nothing but the seconds, because main parses the whole output as one
// number.
constexpr const char* kPython = R"(
import email, email.policy, os, sys, time
folder, rounds = sys.argv[1], int(sys.argv[2])
mails = [open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))]
start = time.perf_counter()
total = 0
for _ in range(rounds):
    for raw in mails:
        message = email.message_from_bytes(raw, policy=email.policy.default)
        body = message.get_body(preferencelist=("plain", "html"))
        total += len(body.get_content()) if body is not None else 0
print(time.perf_counter() - start)
)";
}  // namespace

// Seconds to fetch every message, or -1 when the mailbox could not be read.
double fetch_seconds(const EmailServerConfig& server, const std::string& password) {
  // Started before the connection is made, so greeting, login, select, search and logout all
  // count.
  const auto start = std::chrono::steady_clock::now();
  auto session = imap_greeting_read(server);
  if (!session || !imap_login(*session, server.address, password) || !imap_inbox_select(*session)) return -1;
  auto all = imap_command(*session, "UID SEARCH ALL");
  if (!all) return -1;
  std::size_t bytes = 0;
  for (std::uint64_t uid : imap_search_parse(*all)) {
    // PEEK leaves the messages unmarked as seen, so a fetch does not change the mailbox for the
    // next run.
    auto fetched = imap_command(*session, fmt::format("UID FETCH {} (BODY.PEEK[])", uid));
    if (!fetched) return -1;
    for (const ImapResponse& response : *fetched)
      for (const std::string& literal : response.literals) bytes += literal.size();
  }
  (void)imap_command(*session, "LOGOUT");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A mailbox that yields no message bytes, an empty one included, counts as unread and gives -1.
  return bytes > 0 ? seconds : -1;
}

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--fetch") {
    const EmailServerConfig server{argv[4], "", argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), argv[2], 465};
    // A failed fetch prints -1 and still exits with 0, so a caller has to check the number.
    fmt::print("{}\n", fetch_seconds(server, argv[5]));
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("mail-bench-{}", ::getpid());
  fs::create_directories(dir);
  std::vector<std::string> corpus;
  for (int i = 0; i < kMails; ++i) {
    corpus.push_back(generated_mail(i));
    // Zero padding makes Python's sort by name match the corpus order. The temporary stream closes
    // at the end of the statement, so each file is complete before the child starts.
    std::ofstream(dir / fmt::format("{:05}.eml", i), std::ios::binary) << corpus.back();
  }
  std::size_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& mail : corpus) {
      const auto [block, body] = mail_split_header_body(mail);
      const MailHeaders headers = mail_headers_parse(block);
      (void)mail_header_decode(mail_header_get(headers, "subject").value_or(""));
      // A mail without readable text adds nothing; the sum is printed at the end, so the work has
      // a visible result.
      if (auto text = mime_body_text(headers, body, 0)) total += text->text.size();
    }
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Stays -1 when Python cannot be started or prints no number, and the ratio line is then left
  // out.
  double python = -1;
  auto child = process_spawn(ProcessSpec{"/usr/bin/python3", {"-c", kPython, dir.string(), std::to_string(kRounds)}});
  if (child) {
    std::string out;
    (void)process_pump(*child, PumpOptions{.on_stdout = [&](std::string_view chunk) { out.append(chunk); }});
    // stod throws on empty or non-numeric output, which leaves the -1 in place.
    try {
      python = std::stod(out);
    } catch (...) {
    }
  }
  // Comes after the child's output is read, since the child takes its mails from this folder.
  fs::remove_all(dir);
  fmt::print("MIME reading of {} mails x {}: ours {:.3f} s, Python's email {:.3f} s ({} text bytes)\n", kMails, kRounds,
             ours, python, total);
  if (python > 0) fmt::print("ratio Python/ours: {:.1f}x (goal: at least 10x)\n", python / ours);
  fmt::print("IMAP fetch beside imaplib: bench/mail_fetch_bench.sh (Dovecot, as root)\n");
  return 0;
}
