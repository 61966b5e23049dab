// The command table. Each subsystem's rows live in a rows_<subsystem>.cpp of this folder and
// register themselves at start with LMV_COMMAND_ROWS; the table matches names exactly.
#pragma once
#include <initializer_list>
#include <string_view>

#include "commands/invocation.hpp"

namespace lmv::commands {

enum class Run { call, task };

using Body = Answer (*)(Invocation&);

struct Row {
    std::string_view name;
    Run run;
    Body body;
};

const Row* find_row(std::string_view name);
size_t row_count();

struct Registrar {
    Registrar(std::initializer_list<Row> rows);
};

// Answers one call (see invoke.cpp): true when the name is in the table.
bool invoke_handler(shell::App& app, shell::Call call);

}  // namespace lmv::commands

#define LMV_COMMAND_ROWS static const ::lmv::commands::Registrar LMV_CAT(lmv_rows_, __LINE__)
