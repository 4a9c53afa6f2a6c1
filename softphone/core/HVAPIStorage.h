#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <mutex>
#include <string>
#include <unordered_map>

namespace HV {

class BaseAPI;

// The process-wide directory of client-visible objects by object id. It
// refers to them weakly: an object leaves when its destructor runs, and a
// dying object is no longer found from the moment its last owner lets go.
// Every operation is thread-safe.
class APIStorage {
public:
    static boost::shared_ptr<APIStorage> sharedInstance();
    static APIStorage* instance();

    // Enters api under its id, unless a live object already holds that id
    // (the first one stays).
    void addObject(const boost::shared_ptr<BaseAPI>& api);
    // Erases the entry of objectId, whichever object it refers to.
    void removeObject(const std::string& objectId);
    // Erases the entry of objectId only when it refers to object (alive or
    // not).
    void removeObject(const std::string& objectId, const boost::weak_ptr<BaseAPI>& object);
    // The live object registered under objectId, else an empty pointer.
    boost::shared_ptr<BaseAPI> getObject(const std::string& objectId);

private:
    APIStorage() = default;

    std::unordered_map<std::string, boost::weak_ptr<BaseAPI>> m_objects;
    std::recursive_mutex m_mutex; // addObject re-enters through getObject
};

} // namespace HV
