#include "account/pairing.hpp"

namespace quillmere {

// No credential store exists yet, so the computer always starts unpaired.
Status loadCredential(server&) { return {}; }

}  // namespace quillmere
