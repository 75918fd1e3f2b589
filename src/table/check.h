// Fatal checks for broken invariants of the engine.
//
// A failed check logs "CHECK failed: <expression>: <streamed message>" at
// FATAL severity with the source file and line, then throws
// google::protobuf::FatalException (protobuf is built with exceptions), which
// the binding turns into RuntimeError. Inside functions that must not throw
// (marked noexcept), the throw ends the process after the message is logged.
//
// Never use these on user input: user errors are std::invalid_argument or
// std::out_of_range. This header is the one place that names protobuf's
// logging macros, so a protobuf without them only needs a change here.
#ifndef VIREO_TABLE_CHECK_H_
#define VIREO_TABLE_CHECK_H_

#include <google/protobuf/stubs/logging.h>

#define VIREO_CHECK(condition) GOOGLE_CHECK(condition)
#define VIREO_CHECK_EQ(a, b) GOOGLE_CHECK_EQ(a, b)
#define VIREO_CHECK_NE(a, b) GOOGLE_CHECK_NE(a, b)

#endif  // VIREO_TABLE_CHECK_H_
