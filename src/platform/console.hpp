#pragma once
// The console the program runs in.
namespace zandrel::platform {

// Makes standard output and standard error write a replacement character for
// anything their encoding cannot show instead of failing. On POSIX the streams
// take UTF-8 bytes as they are, so there is nothing to do. Never fails.
void prepare_output_streams();

// Windows: switches quick-edit off (and extended flags on) for the standard
// input console, so a stray click cannot freeze the server. Nothing on POSIX.
// Every failure is ignored.
void no_quick_edit();

// Writing to a pipe or socket whose reader has gone fails with an error
// instead of ending the process (POSIX: SIGPIPE ignored). Windows has no such
// signal: nothing to do. Never fails.
void ignore_broken_pipes();

// From now on Ctrl+C (SIGINT / the console's control event) flushes standard
// output and standard error and ends the process at once with status 0, so no
// static object is destroyed under a running thread. Call it on the main
// thread before any other thread starts; later calls do nothing.
void exit_on_interrupt();

}  // namespace zandrel::platform
