// The ISO branch of `zu pack`: chosen when the output's extension is
// exactly "iso" (case-sensitive); the image itself is made by zu/iso_image.h.
#pragma once

#include <filesystem>
#include <optional>

namespace zu::cli {

// True when `output` is given and its file name has the extension "iso"
// ("out.iso", not "out.ISO", ".iso" or "iso").
bool is_iso_target(const std::optional<std::filesystem::path>& output);

// Writes the ISO image of `input` to `output` and prints "Wrote ISO {output}".
void run_iso_pack(const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace zu::cli
