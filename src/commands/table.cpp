/*
 * Collects the rows that Registrar objects hand over during static initialisation into one map,
 * which find_row then searches by exact name.
 */
#include "commands/table.hpp"

#include <map>
#include <string>

namespace lmv::commands {
namespace {

// A function-local static exists from first use, so registrars in other files can run in any
// order. The transparent comparator allows lookup by string_view without building a string.
std::map<std::string, Row, std::less<>>& rows() {
    static std::map<std::string, Row, std::less<>> m;
    return m;
}

}  // namespace

Registrar::Registrar(std::initializer_list<Row> list) {
    // emplace keeps the existing entry, so of two rows with one name the first registered wins.
    for (const auto& r : list) rows().emplace(std::string(r.name), r);
}

const Row* find_row(std::string_view name) {
    auto& m = rows();
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

size_t row_count() { return rows().size(); }

}  // namespace lmv::commands
