// Trimming of Unicode white space (the White_Space property) in UTF-8 text.
//
// Thread safety: pure functions; any thread.
#ifndef FLOWLOOM_ENGINE_UNICODE_TRIM_H_
#define FLOWLOOM_ENGINE_UNICODE_TRIM_H_

#include <string_view>

namespace flowloom {

// `text` without the White_Space characters at both ends: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Bytes that are not valid UTF-8 are never white space,
// so trimming stops at them. The result is a view into `text`.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_UNICODE_TRIM_H_
