// The rows of the first worksheet of an .xlsx workbook held in memory, as plain texts: the shared
// strings and xl/worksheets/sheet1.xml, nothing else (no styles, formulas, inline strings or
// other sheets). Every error text names the catalogue, the one workbook the app reads.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vx::cameras {

// Most bytes of one member inflated; one more is read to tell a member past it.
inline constexpr std::size_t kWorkbookMemberCap = 67'108'864;

using WorkbookRow = std::vector<std::string>;
using WorkbookRows = std::vector<WorkbookRow>;

Result<WorkbookRows> read_first_sheet_rows(std::string_view workbook);

// "B7" -> 1. The fallback when the reference has no leading letter or its column passes 16,384.
std::size_t column_from_reference(std::optional<std::string_view> reference, std::size_t fallback);

}  // namespace vx::cameras
