/*
 * Builds tar streams whose members try to place data outside an extraction directory, each with
 * the error text expected for it and, in some cases, a further path or flag. Outside is reached by
 * an absolute name, by .. components, through links planted by earlier members, or through GNU
 * long names and PAX records. state_of renders a directory tree as text, so a test can compare the
 * tree before and after unpacking.
 */
#include "escape_attacks.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include "test_util.h"

namespace zu::test {

// up is the number of ../ steps; with up = 2 and outside /t/out, out_rel is ../../out.
std::vector<EscapeAttack> escape_attacks(const std::filesystem::path& outside, int up) {
  const std::string out_abs = outside.string();
  std::string climb;
  for (int i = 0; i < up; ++i) climb += "../";
  const std::string out_rel = climb + outside.filename().string();
  const std::string link_refused = "not following symbolic link";

  // Helpers by tar type flag: '0' makes a regular file holding pwned, '2' a symbolic link, '5' a
  // directory with mode 0700, 'L' a GNU long name record for the next member; '1' (hard link) and
  // '6' (fifo) are used below.
  auto file = [](std::string name) { return raw(std::move(name), '0', "pwned"); };
  auto sym = [](std::string name, std::string target) {
    return raw(std::move(name), '2', "", std::move(target));
  };
  auto dir = [](std::string name) {
    RawMember m = raw(std::move(name), '5');
    m.mode = 0700;
    return m;
  };
  auto long_name = [](const std::string& name) { return raw("././@LongLink", 'L', name + '\0'); };
  // A stream of plain members.
  auto of = [](std::vector<RawMember> members) {
    return [members = std::move(members)](Bytes& t) {
      for (const RawMember& m : members) append_raw(t, m);
    };
  };
  // This name is over 100 bytes, so it needs a long name record; its three .. steps climb out of
  // the x component, then out of a, then one level above the destination.
  const std::string deep = "a/" + std::string(120, 'x') + "/../../../evil";
  const std::string long_abs = out_abs + "/" + std::string(100, 'y');

  return {
      {"absolute name", of({file(out_abs + "/evil")}), "", out_abs.substr(1) + "/evil"},
      {"dot-dot name", of({file("../evil")}), ""},
      {"dot-dot inside a name", of({file("a/../../evil")}), ""},
      {"dot-dot to the outside", of({file(out_rel + "/evil")}), ""},
      {"file below a planted link", of({sym("link", out_abs), file("link/evil")}), link_refused},
      {"parents below a planted link", of({sym("link", out_abs), file("link/new/deeper/evil")}),
       link_refused},
      {"relative link upwards", of({sym("up", ".."), file("up/evil")}), link_refused},
      {"chain of links", of({sym("a", "b"), sym("b", out_abs), file("a/evil")}), link_refused},
      // Even a link that stays inside is not followed.
      {"link to a directory inside",
       of({dir("real"), sym("link", "real"), file("link/ok"), sym("link", out_abs), file("link/evil")}),
       link_refused},
      {"directory over a planted link", of({sym("link", out_abs), dir("link")}), "creating dir"},
      {"file over a planted link", of({sym("link", out_abs + "/secret"), file("link")}), "", "link"},
      {"hard link upwards", of({raw("h", '1', "", out_rel + "/secret")}),
       "trying to unpack outside of destination path: "},
      {"hard link to an absolute path", of({raw("h", '1', "", out_abs + "/secret")}),
       "No such file or directory (os error 2) when hard linking"},
      {"hard link to an absolute path, then data written to it",
       of({raw("h", '1', "", out_abs + "/secret"), file("h")}), "when hard linking"},
      // A hard link to a symbolic link is one more symbolic link.
      {"hard link to a planted link", of({sym("s", out_abs + "/secret"), raw("h", '1', "", "s")}), ""},
      {"hard link below a planted directory link", of({sym("d", out_abs), raw("h", '1', "", "d/secret")}),
       link_refused},
      {"fifo below a planted link", of({sym("link", out_abs), raw("link/fifo", '6')}), link_refused},
      {"attributes through a link",
       [=](Bytes& t) {
         // A PAX header carrying an extended attribute for the next member, which is a link
         // pointing outside.
         append_pax(t, {{"SCHILY.xattr.user.k", "pwned"}});
         append_raw(t, sym("link", out_abs + "/secret"));
       },
       "", "", true},
      {"GNU long name with dot-dot", of({long_name(deep), file("short")}), ""},
      {"GNU long name, absolute", of({long_name(long_abs), file("short")}), "", long_abs.substr(1)},
      {"PAX path with dot-dot",
       [=](Bytes& t) {
         // The PAX path replaces the header name harmless with one that climbs out.
         append_pax(t, {{"path", out_rel + "/evil"}});
         append_raw(t, file("harmless"));
       },
       ""},
      {"PAX link path, then a file below the link",
       [=](Bytes& t) {
         // The PAX linkpath makes the link named plain point outside rather than at inside.
         append_pax(t, {{"linkpath", out_abs}});
         append_raw(t, sym("plain", "inside"));
         append_raw(t, file("plain/evil"));
       },
       link_refused},
  };
}

// Writes one line for each entry below root: its path, mode, size, the contents of a regular file,
// and its extended attributes. lstat and the l* attribute calls describe a link itself, not its
// target.
std::string state_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out += e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) out += " " + read_text(e.path());
    char names[1024];
    // Names come back as one buffer of zero-terminated strings, and each step moves past one name
    // and its terminator; a result of -1 leaves the loop empty.
    const ssize_t len = ::llistxattr(e.path().c_str(), names, sizeof names);
    for (ssize_t i = 0; i < len;) {
      const std::string name(names + i);
      char value[256];
      // Values are read into 256 bytes, and a failed read adds nothing for that name.
      const ssize_t n = ::lgetxattr(e.path().c_str(), name.c_str(), value, sizeof value);
      if (n >= 0) out += " " + name + "=" + std::string(value, static_cast<size_t>(n));
      i += static_cast<ssize_t>(name.size()) + 1;
    }
    out += "\n";
  }
  return out;
}

}  // namespace zu::test
