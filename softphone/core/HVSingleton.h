#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>

namespace HV {
namespace Util {

// One process-wide T, made by its default constructor on the first call and
// released at process exit. The holder is initialised only once T exists, so
// holders are released in the reverse order in which their objects were made.
// Concurrent first calls make one object; a constructor that throws leaves the
// holder empty for the next call to try again.
template <typename T>
class Singleton {
public:
    static boost::shared_ptr<T> instance()
    {
        static const boost::shared_ptr<T> holder(new T());
        return holder;
    }
};

// One process-wide T, made from the arguments of the first call; later
// arguments are ignored.
template <typename T, typename Args>
class InitableSingleton {
public:
    static boost::shared_ptr<T> instance(Args args)
    {
        static const Holder holder(boost::make_shared<T>(args));
        return holder.object;
    }

    // The object when it exists, else an empty pointer; makes nothing.
    static boost::shared_ptr<T> instance()
    {
        const boost::shared_ptr<T>* current = s_current.load();
        return current ? *current : boost::shared_ptr<T>();
    }

private:
    struct Holder {
        explicit Holder(boost::shared_ptr<T> made) : object(std::move(made)) { s_current.store(&object); }
        ~Holder() { s_current.store(nullptr); }
        boost::shared_ptr<T> object;
    };

    static inline std::atomic<const boost::shared_ptr<T>*> s_current{nullptr};
};

} // namespace Util
} // namespace HV
