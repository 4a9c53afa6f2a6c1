// hv-registry: fills and reads the store of libs/registry, as an agent of the
// desktop session or an administrator would.
//
//   hv-registry set <user|machine> <key path> <name> <value>
//   hv-registry get <user|machine> <key path> <name>
//   hv-registry delete <user|machine> <key path> [<name>]
//   hv-registry list <user|machine> [<key path>]
//
// Key paths join their names with backslashes. "delete" without a name
// deletes the key with everything under it. "list" prints the subkeys (with a
// trailing backslash), then the values as "<name>=<value>". Exit code 0 on
// success, 1 on a failure (told on standard error), 2 on a usage error.

#include "HVRegistry.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace HV::Registry;

int usage()
{
    std::cerr << "usage: hv-registry set <user|machine> <key path> <name> <value>\n"
                 "       hv-registry get <user|machine> <key path> <name>\n"
                 "       hv-registry delete <user|machine> <key path> [<name>]\n"
                 "       hv-registry list <user|machine> [<key path>]\n";
    return 2;
}

int failed(int rc, const std::string& what)
{
    if (rc == 0)
        return 0;
    std::cerr << "hv-registry: " << what << ": " << std::strerror(rc) << std::endl;
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    Scope scope = Scope::User;
    if (args.size() < 2 || !parseScope(args[1], scope))
        return usage();
    const std::string& command = args[0];
    const std::string key = args.size() > 2 ? args[2] : std::string();

    if (command == "set" && args.size() == 5)
        return failed(setString(scope, key, args[3], args[4]), key);
    if (command == "get" && args.size() == 4) {
        std::string value;
        if (const int rc = getString(scope, key, args[3], value, 1 << 20))
            return failed(rc, key + "\\" + args[3]);
        std::cout << value << std::endl;
        return 0;
    }
    if (command == "delete" && args.size() == 4)
        return failed(deleteValue(scope, key, args[3]), key + "\\" + args[3]);
    if (command == "delete" && args.size() == 3)
        return failed(deleteKey(scope, key), key);
    if (command == "list" && args.size() <= 3) {
        std::vector<std::string> keys, values;
        if (const int rc = subkeys(scope, key, keys))
            return failed(rc, key);
        if (const int rc = valueNames(scope, key, values))
            return failed(rc, key);
        for (const std::string& name : keys)
            std::cout << name << "\\" << std::endl;
        for (const std::string& name : values) {
            std::string value;
            if (getString(scope, key, name, value, 1 << 20) == 0)
                std::cout << name << "=" << value << std::endl;
        }
        return 0;
    }
    return usage();
}
