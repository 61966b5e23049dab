// The shell's built-in command groups as the page reaches them ("plugin:<group>|<command>").
// Every call is checked against the capability granted to the window before anything runs:
// the calling window's label must hold a grant for the name, and for "plugin:fs" every path
// argument must resolve (through "..", "." and symbolic links) into the file-system scope: the
// five application directories and their trees, or what the user picked in a dialog.
//
// Built-ins that run (argument object -> result):
//   plugin:fs|read_file   {path}                       -> [bytes as numbers]
//   plugin:fs|write_file  {path, data: [bytes]}        -> null (creates or replaces the file)
//   plugin:fs|open        {path, options?: {read, write, append, truncate, create, createNew}}
//                                                      -> resource id (read defaults to true
//                                                         unless write or append is asked)
//   plugin:fs|read        {rid, len}                   -> [bytes] (fewer at the end; [] at EOF)
//   plugin:fs|write       {rid, data: [bytes]}         -> number of bytes written
//   plugin:fs|seek        {rid, offset, whence}        -> new position; whence 0|1|2 or
//                                                         "Start"|"Current"|"End"
//   plugin:fs|fstat       {rid}                        -> {size, isFile, isDirectory, isSymlink,
//                                                         readonly, mode, mtime, atime} (ms)
//   plugin:fs|ftruncate   {rid, len?}                  -> null (len defaults to 0)
//   plugin:resources|close {rid}                       -> null
//   plugin:path|resolve_directory {directory, path?}   -> absolute path text; directory is one
//       of "AppConfig", "AppData", "AppLocalData", "AppCache", "AppLog", "Resource"
//   plugin:dialog|open    {options} or the options themselves (multiple, directory, recursive,
//                          title, filters, defaultPath) -> path, [paths] when multiple, or null
//   plugin:dialog|save    likewise                     -> path or null
// A picked file widens both the file-system scope and the asset scope; a picked directory
// widens them by its whole tree only when `recursive` is true, else by the directory itself.
// Every other granted name answers "<name> is not supported".
#pragma once
#include "shell/call.hpp"

namespace lmv::shell {

class App;

// False when `call.name` is not a built-in name (the carrier then treats it as an application
// command). Otherwise the call is answered, on the calling thread, and true is returned.
bool handle_builtin(App& app, Call& call);

// What a dialog pick (or a file dropped on the window) grants: the file, or the directory and
// with `recursive` its tree, joins both the file-system and the asset scope.
void widen_scopes(App& app, const std::string& picked, bool recursive);

}  // namespace lmv::shell
