// A private network for tests that resolve names: the test process moves into its own network
// and mount namespaces with loopback up, /etc/resolv.conf naming 127.0.0.1 and host lookups
// limited to /etc/hosts and DNS. A thread of the process answers DNS on 127.0.0.1:53:
//   canary.test    A 127.0.0.1, AAAA ::1
//   slow*.test     the same, 400 ms after each query
//   servfail.test  SERVFAIL
//   timeout.test   no answer (the resolver gives up after 1 s)
//   anything else  NXDOMAIN
// So no query can leave the machine, and the namespaces vanish with the process.
#pragma once

#include <string>

namespace norvessa::testnet {

// Must run before the process starts any thread. False, with a reason, when not possible
// (the tests need root).
bool EnterPrivateNetwork(std::string* err);

}  // namespace norvessa::testnet
