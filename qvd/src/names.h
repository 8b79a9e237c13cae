// Register names as programs pass them: mostly the same few texts, call
// after call.
#pragma once

#include "qvd/protocol/register_map.h"

namespace qvd {

// The register of a name in the map in force, or null. Remembers what each
// text's address resolved to; a hit is confirmed by comparing the text, so a
// buffer that now holds another name is looked up again.
const proto::Register* FindRegister(const char* name);

}  // namespace qvd
