// SPDX-License-Identifier: GPL-3.0-or-later
// Where a text that is still arriving may be cut: after the sentences that are complete,
// so that they can be spoken while the rest is written.
#ifndef BRIMLARK_CLI_SERVICE_SENTENCES_H
#define BRIMLARK_CLI_SERVICE_SENTENCES_H

#include <cstddef>
#include <string_view>

// The length in bytes of the complete sentences at the start of text (UTF-8), 0 when none
// is complete yet. A sentence is complete after . ! ? or … (and any closing quotes or
// brackets) once whitespace and the start of another word follow, unless that word starts
// with a lower-case letter ("Dr. smith", "e.g. this"); after 。！？ at once; and before a
// blank line. The last sentence of a text is complete only when the text ends.
size_t complete_sentences(std::string_view text);

#endif
