// What a port's owner attaches to the port: the node only stores it, hands
// out references and releases it with the port.

#ifndef QUIB_CORE_PORTS_USER_DATA_H_
#define QUIB_CORE_PORTS_USER_DATA_H_

#include "base/memory/ref_counted.h"

namespace quib::ports {

class UserData : public base::AtomicRefCounted<UserData> {
 public:
  UserData(const UserData&) = delete;
  UserData& operator=(const UserData&) = delete;

 protected:
  UserData() = default;
  virtual ~UserData() = default;

 private:
  friend class base::AtomicRefCounted<UserData>;
};

}  // namespace quib::ports

#endif  // QUIB_CORE_PORTS_USER_DATA_H_
