// The version text of the running application, as the About section shows it: "2.1.0 (57)".
#pragma once

#include <string>

namespace kelvo {

class Bundle;

// The short version padded to at least three parts (empty parts dropped, never truncated),
// then the build number in parentheses; a missing value counts as "0".
std::string appVersionText(const Bundle& bundle);
std::string appVersionText();  // of Bundle::main()

}  // namespace kelvo
