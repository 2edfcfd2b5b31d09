// Names made up on the spot: run ids, engine names in store leases.
#ifndef FLOWLOOM_ENGINE_BASE_RANDOM_ID_H_
#define FLOWLOOM_ENGINE_BASE_RANDOM_ID_H_

#include <string>

namespace flowloom {

// 32 hexadecimal digits from the system's random source.
std::string random_id();

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_RANDOM_ID_H_
