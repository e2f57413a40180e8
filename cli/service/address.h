// SPDX-License-Identifier: GPL-3.0-or-later
// The address a speech service listens on, shared by its transports.
#ifndef BRIMLARK_CLI_SERVICE_ADDRESS_H
#define BRIMLARK_CLI_SERVICE_ADDRESS_H

#include <sys/socket.h>

#include <string>

// host as an IPv4 or IPv6 address ("localhost" is 127.0.0.1) and port, into *addr (*len
// bytes of it). False with *error naming the value for a host that is no address: the
// services take no names, which would make what they open depend on the resolver.
bool listen_address(const std::string &host, int port, sockaddr_storage *addr, socklen_t *len,
                    std::string *error);

#endif
