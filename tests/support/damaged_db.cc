#include "support/damaged_db.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "storage/schema.h"

std::string sound_database_write(const std::filesystem::path& data_dir) {
  {
    auto db = db_open(data_dir);
    if (!db) throw std::runtime_error(db.error().message);
    auto conn = db_lock(**db);
    if (!conn) throw std::runtime_error(conn.error().message);
    for (const char* sql :
         {"INSERT INTO sessions(id, title, engine, created_at, updated_at) VALUES ('s', 't', 'e', 1, 1)",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
          "INSERT INTO messages(session_id, role, content, created_at) SELECT 's', 'user', printf('%0200d', i), i FROM n"})
      if (auto done = db_exec(*conn, sql); !done) throw std::runtime_error(done.error().message);
  }  // the last connection's close folds the log into the file
  return file_bytes(data_dir / "agent.db");
}

void database_middle_page_fill(std::string& bytes, char fill) {
  const std::size_t at = bytes.size() / kDbPageBytes / 2 * kDbPageBytes;
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), std::min(kDbPageBytes, bytes.size() - at), fill);
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void file_bytes_write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
