// SPDX-License-Identifier: GPL-3.0-or-later
// A zeroconf (mDNS/DNS-SD) announcement of a service, through the avahi-publish-service
// program of Avahi's tools where the machine has it: announced while the object lives.
#ifndef BRIMLARK_CLI_SERVICE_ZEROCONF_H
#define BRIMLARK_CLI_SERVICE_ZEROCONF_H

#include <sys/types.h>

#include <string>

class zeroconf_announcement {
  public:
    zeroconf_announcement() = default;
    ~zeroconf_announcement(); // withdraws it

    zeroconf_announcement(const zeroconf_announcement &) = delete;
    zeroconf_announcement &operator=(const zeroconf_announcement &) = delete;

    // Announces `name` ("" for "brimlark on HOST") as a service of `type` ("_wyoming._tcp")
    // on port; false with *error when the program is missing or gives up at once (no
    // Avahi daemon, a name in use).
    bool start(const std::string &name, const std::string &type, int port, std::string *error);

  private:
    pid_t pid_ = -1;
};

#endif
