// A data folder whose database can be damaged on purpose: a sound agent.db of many pages, and ways to
// damage its bytes as a failing disk or a stray write would.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

inline constexpr std::size_t kDbPageBytes = 4096;

// Makes agent.db in the folder with a conversation of a few thousand rows, closed (its log folded into the
// file); its bytes.
std::string sound_database_write(const std::filesystem::path& data_dir);
// The page in the middle of the file, overwritten with `fill`.
void database_middle_page_fill(std::string& bytes, char fill);
std::string file_bytes(const std::filesystem::path& path);
void file_bytes_write(const std::filesystem::path& path, const std::string& bytes);
