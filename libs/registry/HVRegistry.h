#pragma once

// A small store of named string values under a tree of keys, kept as files:
// one folder a key, one file a value (its content is the value's text). What
// an agent of the desktop session would publish (the address of the client
// machine, a session id) and what a program registers for itself are read and
// written here.
//
// The store's folder is $HV_SOFTPHONE_REGISTRY_DIR, else
// $XDG_CONFIG_HOME/halvophone/registry, else ~/.config/halvophone/registry,
// read at every call. It holds two scopes, "user" and "machine", each a tree
// of keys.
//
// A key path is the names of its keys joined by backslashes
// ("SOFTWARE\Citrix\SessionSfr"); an empty path is the scope itself. Names
// are matched without regard to ASCII case, and the subkeys of a key are in
// their case-folded order. A name must not be empty, ".", "..", nor hold a
// slash or a NUL; such a name, and a path that names no key, give an error.
// Every operation returns 0 or an errno value.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace HV {
namespace Registry {

enum class Scope { User, Machine };

// The store's folder (not created).
boost::filesystem::path storeDir();
// The folder of a scope inside it.
boost::filesystem::path scopeDir(Scope scope);

// "user" or "machine"; parseScope accepts those texts only.
const char* scopeName(Scope scope);
bool parseScope(const std::string& text, Scope& scope);

// Whether the key exists.
bool hasKey(Scope scope, const std::string& keyPath);
// The names of the subkeys of a key, in the store's sorted order.
int subkeys(Scope scope, const std::string& keyPath, std::vector<std::string>& names);
// The name of the subkey at index in that order; ENOENT past the end.
int subkeyAt(Scope scope, const std::string& keyPath, std::size_t index, std::string& name);
// The names of the values of a key, in the same order.
int valueNames(Scope scope, const std::string& keyPath, std::vector<std::string>& names);

// Reads a value; at most maxSize bytes are taken (EMSGSIZE when it is longer).
int getString(Scope scope, const std::string& keyPath, const std::string& name, std::string& value,
              std::size_t maxSize = 4096);

// Creates the key with its parents.
int createKey(Scope scope, const std::string& keyPath);
// Writes a value, creating the key; the file is replaced whole.
int setString(Scope scope, const std::string& keyPath, const std::string& name, const std::string& value);
// Deletes one value.
int deleteValue(Scope scope, const std::string& keyPath, const std::string& name);
// Deletes a key with its subkeys and values; the scope itself cannot go.
int deleteKey(Scope scope, const std::string& keyPath);

} // namespace Registry
} // namespace HV
