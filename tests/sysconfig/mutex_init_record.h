// What a mutex was really initialised with. A test program that puts its own
// pthread_mutex_init in front of the C library's records each call with this,
// so the tests read the protocol and type of the attribute object that the
// code handed over, not the code's own account of it.
#pragma once

#include <pthread.h>

#include <ostream>

namespace mutexinit {

struct Record {
    int result;   // what the initialisation answered
    int protocol; // PTHREAD_PRIO_NONE when no attribute object was given
    int type;     // PTHREAD_MUTEX_DEFAULT when no attribute object was given
};

inline Record describe(const pthread_mutexattr_t* attr, int result)
{
    Record record{result, PTHREAD_PRIO_NONE, PTHREAD_MUTEX_DEFAULT};
    if (attr != nullptr) {
        pthread_mutexattr_getprotocol(attr, &record.protocol);
        pthread_mutexattr_gettype(attr, &record.type);
    }
    return record;
}

inline bool operator==(const Record& a, const Record& b)
{
    return a.result == b.result && a.protocol == b.protocol && a.type == b.type;
}

inline std::ostream& operator<<(std::ostream& out, const Record& r)
{
    return out << "{result " << r.result << ", protocol " << r.protocol << ", type " << r.type << "}";
}

} // namespace mutexinit
