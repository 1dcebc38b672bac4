// Workbooks made with libzip in memory, for the tests, the stand-in and the benchmarks: members
// by name (Deflate unless asked to store them), and the catalogue sheet of UTIC's cameras.
#pragma once
#include <zip.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vx::test {

struct ZipMember {
    std::string name;
    std::string data;
    bool stored = false;
};

// Builds the archive in a growable memory source, then reads the finished bytes back out of that
// same source. A failure to open, add or close throws.
inline std::string make_zip(const std::vector<ZipMember>& members) {
    zip_error_t e;
    zip_error_init(&e);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &e);
    if (!out) throw std::runtime_error("zip buffer");
    // zip_open_from_source takes over one reference and zip_close drops it, so this extra one
    // keeps the buffer readable afterwards; zip_source_free at the end gives it up.
    zip_source_keep(out);
    zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &e);
    if (!z) throw std::runtime_error("zip open");
    for (const auto& m : members) {
        // The last argument 0 leaves the bytes owned by the caller, and libzip reads them only in
        // zip_close, so members must stay unchanged until then.
        zip_source_t* s = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
        const zip_int64_t i = zip_file_add(z, m.name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (i < 0) throw std::runtime_error("zip add");
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip close");
    std::string bytes;
    if (zip_source_open(out) == 0) {
        zip_source_seek(out, 0, SEEK_END);
        bytes.resize(static_cast<std::size_t>(zip_source_tell(out)));
        zip_source_seek(out, 0, SEEK_SET);
        zip_source_read(out, bytes.data(), bytes.size());
        zip_source_close(out);
    }
    zip_source_free(out);
    return bytes;
}

// Works character by character, so the ampersands it writes are not escaped again.
inline std::string xml_escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '&') o += "&amp;";
        else if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else if (c == '"') o += "&quot;";
        else o += c;
    }
    return o;
}

// Counts in base 26 without a zero digit, hence the n - 1. Column 0 gives A; column 27 starts with
// n = 28, puts down B, goes on with n = 1 and puts A in front, giving AB.
inline std::string column_letters(std::size_t col) {
    std::string s;
    for (std::size_t n = col + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    return s;
}

// A workbook whose first sheet holds these rows; texts go to the shared strings, cells whose text
// reads as a number are written as numbers (as the real catalogue's coordinates are).
inline std::string make_sheet_workbook(const std::vector<std::vector<std::string>>& rows) {
    std::string strings, sheet = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                 R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
    std::size_t count = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        sheet += "<row r=\"" + std::to_string(r + 1) + "\">";
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const std::string& t = rows[r][c];
            const std::string ref = column_letters(c) + std::to_string(r + 1);
            char* end = nullptr;
            std::strtod(t.c_str(), &end);
            // The character list refuses forms strtod would accept, such as 1e5, inf or 0x10, and
            // the end check refuses 1-2, so all of these go out as text.
            const bool number = !t.empty() && end && *end == '\0' && t.find_first_not_of("0123456789.-") == std::string::npos;
            if (number) {
                sheet += "<c r=\"" + ref + "\"><v>" + t + "</v></c>";
            } else {
                // The cell holds only an index into the shared strings, so count must rise in step
                // with the entries added below; a repeated text gets a new entry each time.
                sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(count++) + "</v></c>";
                strings += "<si><t xml:space=\"preserve\">" + xml_escape(t) + "</t></si>";
            }
        }
        sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    const std::string sst = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                            R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count=")" +
                            std::to_string(count) + "\" uniqueCount=\"" + std::to_string(count) + "\">" + strings + "</sst>";
    return make_zip({{"[Content_Types].xml", R"(<?xml version="1.0"?><Types/>)"},
                     {"xl/workbook.xml", R"(<?xml version="1.0"?><workbook/>)"},
                     {"xl/sharedStrings.xml", sst},
                     {"xl/worksheets/sheet1.xml", sheet}});
}

}  // namespace vx::test
