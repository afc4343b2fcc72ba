#pragma once
// A tree full of ways out of a path scope (links, portals, archives, "..", look-alike names) and the cases every
// path-bearing method must answer the same way: the rules of a path-scoped session, held once here and run both
// against the dispatcher in-process and against the real Adapter, locally and through a relay.

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/percent.hpp"
#include "kit/files.hpp"
#include "volumes/portal.hpp"

namespace corvane::testing::path_scope_cases {

inline std::string portal(const std::string& target) {
  boost::json::object o;
  o["corvaneVolume"] = 1;
  o["target"] = target;
  return boost::json::serialize(o);
}

inline std::string archive_ref(const std::string& archive) { return "archive-ref://" + percent::encode(archive) + "@/"; }

// root/
//   scope/                      the scope's root
//     sub/file.txt, sub/%2E%2E/ (a directory whose name only looks encoded)
//     in.zip                    a real archive: a portal to its own view
//     inner-link -> scope/sub   a link that stays inside
//     out-link -> outside       links that lead out
//     out-file-link -> outside/secret.txt, out-link.zip -> outside/a.zip
//     dangling -> outside/new, loop -> loop
//     *.fsvolume                portals, see below; own-* name the Adapter `own`
//   scope-alias -> scope        the scope's root reached through a link
//   scopeb/                     a sibling whose name begins with the scope's
//   outside/secret.txt, outside/a.zip, outside/x.fsvolume
inline void build_tree(const std::string& root, const std::string& own) {
  namespace fs = std::filesystem;
  auto at = [&](const std::string& rel) { return root + "/" + rel; };
  fs::create_directories(at("scope/sub/%2E%2E"));
  fs::create_directories(at("scopeb"));
  fs::create_directories(at("outside"));
  write_file(at("scope/sub/file.txt"), "x");
  write_file(at("outside/secret.txt"), "secret");
  write_file(at("outside/x.fsvolume"), portal(at("outside")));
  if (std::system(("cd '" + at("scope") + "' && zip -q in.zip sub/file.txt").c_str()) != 0)
    throw std::runtime_error("zip failed");
  fs::copy_file(at("scope/in.zip"), at("outside/a.zip"));
  fs::create_directory_symlink(at("scope/sub"), at("scope/inner-link"));
  fs::create_directory_symlink(at("outside"), at("scope/out-link"));
  fs::create_symlink(at("outside/secret.txt"), at("scope/out-file-link"));
  fs::create_symlink(at("outside/a.zip"), at("scope/out-link.zip"));
  fs::create_symlink(at("outside/x.fsvolume"), at("scope/linked.fsvolume"));
  fs::create_symlink(at("outside/new"), at("scope/dangling"));
  fs::create_symlink(at("scope/loop"), at("scope/loop"));
  fs::create_directory_symlink(at("scope"), at("scope-alias"));

  write_file(at("scope/in.fsvolume"), portal(at("scope/sub")));
  write_file(at("scope/out.fsvolume"), portal(at("outside")));
  write_file(at("scope/out-through-link.fsvolume"), portal(at("scope/out-link")));
  write_file(at("scope/dotdot.fsvolume"), portal(at("scope") + "/../outside"));
  write_file(at("scope/dotdot-in.fsvolume"), portal(at("scope/sub/..")));
  write_file(at("scope/relative.fsvolume"), portal("outside"));
  write_file(at("scope/chain.fsvolume"), portal(at("scope/in2.fsvolume")));
  write_file(at("scope/in2.fsvolume"), portal(at("outside")));
  write_file(at("scope/chain-in.fsvolume"), portal(at("scope/in.fsvolume")));
  write_file(at("scope/zip-in.fsvolume"), portal(archive_ref(at("scope/in.zip"))));
  write_file(at("scope/zip-out.fsvolume"), portal(archive_ref(at("outside/a.zip"))));
  write_file(at("scope/git-out.fsvolume"), portal("git-ref://main@" + at("outside")));
  write_file(at("scope/remote.fsvolume"), portal("sftp://u@h:22/data"));
  write_file(at("scope/own-in.fsvolume"), portal("corvane-fingerprint://" + own + at("scope/sub")));
  write_file(at("scope/own-out.fsvolume"), portal("corvane-fingerprint://" + own + at("outside")));
  write_file(at("scope/other-adapter.fsvolume"), portal("corvane-fingerprint://sha256:other" + at("scope/sub")));
  write_file(at("scope/not-json.fsvolume"), "{");
  // Too large to be a portal: an ordinary file, whatever its target says.
  write_file(at("scope/big.fsvolume"), portal(at("outside")) + std::string(kMaxPortalFileBytes, ' '));
}

struct Method {
  const char* name;
  const char* key;             // the member that carries the path
  bool list;                   // the path goes into an array (fs.statBatch)
  std::string allowed_answer;  // what the arm answers for a directory inside the scope
};

inline const std::vector<Method>& path_methods() {
  static const std::vector<Method> methods = {
      {"fs.list", "path", false, "ok"},
      {"fs.search", "root", false, "ok"},
      {"fs.statBatch", "paths", true, "ok"},
      {"git.status", "path", false, "ok"},
      {"index.scan", "root", false, "ok"},
      {"index.cancel", "root", false, "ok"},
  };
  return methods;
}

inline boost::json::object params_for(const Method& m, const std::string& path) {
  boost::json::object p;
  if (m.list)
    p[m.key] = boost::json::array{boost::json::value(path)};
  else
    p[m.key] = path;
  if (std::string_view(m.name) == "fs.search") p["query"] = "file";
  return p;
}

struct DispatchCase {
  std::string path;
  bool subtree;  // allowed for a subtree scope on root/scope
  bool exact;    // allowed for an exact scope on root/scope
};

// Only places the arms can open when they are allowed, so that an allowed call answers its normal result.
inline std::vector<DispatchCase> dispatch_cases(const std::string& root) {
  auto at = [&](const std::string& rel) { return root + "/" + rel; };
  return {
      {at("scope"), true, true},
      {at("scope/"), true, true},
      {at("scope//sub/"), true, false},
      {at("scope/inner-link"), true, false},
      {at("scope/in.fsvolume"), true, false},
      {at("scope/in.zip"), true, false},
      {at("scope/zip-in.fsvolume"), true, false},
      {at("scope/own-in.fsvolume"), true, false},
      {at("scope/out-link"), false, false},
      {at("scope/out-link/"), false, false},
      {at("scope/out.fsvolume"), false, false},
      {at("scope/chain.fsvolume"), false, false},
      {at("scope/zip-out.fsvolume"), false, false},
      {at("scope/git-out.fsvolume"), false, false},
      {at("scope/other-adapter.fsvolume"), false, false},
      {at("scope/sub/../../outside"), false, false},
      {at("scope/./sub"), false, false},
      {at("scope\\sub"), false, false},
      {at("scopeb"), false, false},
      {archive_ref(at("scope/in.zip")), false, false},
  };
}

}  // namespace corvane::testing::path_scope_cases
