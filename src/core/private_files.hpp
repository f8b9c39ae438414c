#pragma once
// The books are the user's alone: the data folder holds the company copies,
// the inbox, phone entries and logs.
namespace zandrel::commands {

// Every file and folder made from here on is private to the user, and an
// existing data folder is made so (folders 0700, files 0600; links are not
// followed). Run at the start of every word, before anything is written. A
// file that cannot be changed is reported on standard error, never fatal.
void keep_books_private();

}  // namespace zandrel::commands
