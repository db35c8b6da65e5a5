// The stack of the place that threw a fault, for the log line of a handler
// fault. By the time a connection's task catches the exception the throwing
// frames are unwound, so every throw on a thread notes its stack (addresses
// only, a few microseconds; faults are rare by the error policy) and the
// catcher looks up the one of the object it caught.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace lumatrace::server::http {

// One line per frame, outermost last, each "#<n> <function> (<module>+<offset>)"
// with the function's demangled name where the module exports it ("??"
// otherwise; addr2line names it from the module and offset). The
// frames are those of the throw of `exceptionObject` (the most-derived
// address of the caught object, of dynamic type `type`) when this thread
// noted it, and otherwise those of the caller.
std::string FaultTrace(const void* exceptionObject, const std::type_info* type);

// The fault's text ("unknown fault" for what is not a std::exception)
// followed by the trace of its throw, for a fault's log line.
std::string DescribeFault(const std::exception_ptr& fault);

}  // namespace lumatrace::server::http
