// SPDX-License-Identifier: GPL-3.0-or-later
// The page served at GET /: cli/service/web/index.html, embedded at build time.
#ifndef BRIMLARK_CLI_SERVICE_PAGE_H
#define BRIMLARK_CLI_SERVICE_PAGE_H

#include <cstddef>

extern const char service_page_html[];
extern const size_t service_page_size;

#endif
