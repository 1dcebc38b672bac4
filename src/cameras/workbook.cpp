/*
 * Reads the first worksheet of an .xlsx, which is a zip archive of XML parts, into rows of
 * strings. The shared-string table is loaded first, because cells of type s hold only an index
 * into it; then the sheet is walked and each cell is placed by its column reference. Both parts go
 * through one reader that limits the inflated size and requires UTF-8. Formats, formulas and cell
 * types other than s are not interpreted: the raw text of v is the value.
 */
#include "cameras/workbook.hpp"

#include <zip.h>

#include <fmt/format.h>

#include <memory>

#include "cameras/source_text.hpp"
#include "cameras/xml_pull.hpp"

namespace vx::cameras {

namespace {

constexpr std::string_view kSheet = "xl/worksheets/sheet1.xml";
constexpr std::string_view kSharedStrings = "xl/sharedStrings.xml";

struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// The member's whole text, never more than the cap inflated.
Result<std::string> read_zip_entry_text(zip_t* archive, std::string_view member) {
    const std::string name(member);
    const zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return err(fmt::format("utic: catalogue is missing {}", member));
    const auto past_limit = [&] { return err(fmt::format("utic: {} decompresses past the size limit", member)); };
    // A member whose directory entry already names more than the cap is refused unread; the
    // streamed count below holds whatever the entry claims.
    zip_stat_t st;
    zip_stat_init(&st);
    std::size_t expected = 0;
    // The claimed size counts only if libzip marks it valid. It is tested against the cap before
    // reserve, so a huge claim allocates nothing.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
        if (st.size > kWorkbookMemberCap) return past_limit();
        expected = static_cast<std::size_t>(st.size);
    }
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!file) return err(fmt::format("utic: {} is not text ({})", member, zip_strerror(archive)));
    std::string out;
    out.reserve(expected);
    char chunk[65536];
    for (;;) {
        // Room for one byte past the cap tells a member of exactly the cap, which is accepted,
        // from a longer one. With a cap of 100 and 100 bytes read, room is 1, and one more byte
        // means refusal.
        const std::size_t room = kWorkbookMemberCap + 1 - out.size();
        const zip_int64_t n = zip_fread(file.get(), chunk, std::min(sizeof chunk, room));
        if (n < 0) return err(fmt::format("utic: {} is not text ({})", member, zip_file_strerror(file.get())));
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
        if (out.size() > kWorkbookMemberCap) return past_limit();
    }
    if (!valid_utf8(out)) return err(fmt::format("utic: {} is not text (invalid UTF-8)", member));
    return out;
}

std::vector<std::string> shared_strings(zip_t* archive) {
    std::vector<std::string> table;
    auto text = read_zip_entry_text(archive, kSharedStrings);
    // A workbook without this part is still read; its shared cells then come out empty.
    if (!text) return table;
    XmlPull xml(*text);
    std::optional<std::string> current;
    bool in_t = false;
    for (;;) {
        const auto ev = xml.next();
        if (ev == XmlPull::Event::Eof || ev == XmlPull::Event::Error) break;
        switch (ev) {
        case XmlPull::Event::Start:
            if (xml.local_name() == "si") current.emplace();
            else if (xml.local_name() == "t") in_t = true;
            break;
        case XmlPull::Event::End:
            if (xml.local_name() == "t") in_t = false;
            else if (xml.local_name() == "si" && current) {
                // One si may hold several t runs of formatted text; they were joined in current,
                // so "Seo" and "ul" make one entry.
                table.push_back(std::move(*current));
                current.reset();
            }
            break;
        case XmlPull::Event::Empty:
            // An empty si still takes a place in the table, or every later index would be off by
            // one.
            if (xml.local_name() == "si") table.emplace_back();
            break;
        case XmlPull::Event::Text:
            if (in_t && current && !xml.unresolved()) *current += xml.text();
            break;
        default: break;
        }
    }
    return table;
}

// A shared-string index: optional '+', digits only, white space around it allowed.
std::optional<std::size_t> shared_index(std::string_view s) {
    s = trim_space(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::size_t d = static_cast<std::size_t>(c - '0');
        if (v > (SIZE_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// Reads the leading letters as a base-26 number with A as 1 and returns it zero-based: "AB12"
// gives 1 * 26 + 2 = 28, so 27. Without letters the fallback is used.
std::size_t column_from_reference(std::optional<std::string_view> reference, std::size_t fallback) {
    if (!reference || reference->empty()) return fallback;
    std::size_t n = 0;
    bool any = false;
    for (char c : *reference) {
        const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        if (u < 'A' || u > 'Z') break;
        any = true;
        n = n * 26 + static_cast<std::size_t>(u - 'A' + 1);
        // XFD, column 16,384, is the last one accepted. The limit also keeps a wild reference from
        // making the row enormous.
        if (n > 16'384) return fallback;
    }
    return any ? n - 1 : fallback;
}

Result<WorkbookRows> read_first_sheet_rows(std::string_view workbook) {
    if (workbook.size() < 4 || workbook.substr(0, 4) != std::string_view("PK\x03\x04", 4)) {
        return err("utic: catalogue is not an .xlsx (the key may have been rejected)");
    }
    zip_error_t zerr;
    zip_error_init(&zerr);
    // The 0 leaves the buffer with the caller: libzip reads workbook in place, so it must stay
    // alive until archive is discarded on return.
    zip_source_t* src = zip_source_buffer_create(workbook.data(), workbook.size(), 0, &zerr);
    if (!src) {
        std::string m = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return err(fmt::format("utic: catalogue is not readable ({})", m));
    }
    Archive archive(zip_open_from_source(src, ZIP_RDONLY, &zerr));
    if (!archive) {
        std::string m = zip_error_strerror(&zerr);
        // zip_open_from_source takes over src only when it succeeds, so it is freed here.
        zip_source_free(src);
        zip_error_fini(&zerr);
        return err(fmt::format("utic: catalogue is not readable ({})", m));
    }
    zip_error_fini(&zerr);

    const auto strings = shared_strings(archive.get());
    auto sheet = read_zip_entry_text(archive.get(), kSheet);
    if (!sheet) return err(sheet.error());

    WorkbookRows rows;
    WorkbookRow row;
    std::size_t column = 0;
    bool shared = false, in_v = false;
    std::string value;
    XmlPull xml(*sheet);
    for (;;) {
        const auto ev = xml.next();
        // A syntax error ends the walk like the end of the document, and the rows completed so far
        // are returned.
        if (ev == XmlPull::Event::Eof || ev == XmlPull::Event::Error) break;
        switch (ev) {
        case XmlPull::Event::Start: {
            const auto n = xml.local_name();
            if (n == "row") {
                row.clear();
            } else if (n == "c") {
                const auto r = xml.attribute("r");
                column = column_from_reference(r ? std::optional<std::string_view>(*r) : std::nullopt, row.size());
                const auto t = xml.attribute("t");
                shared = t && *t == "s";
                value.clear();
            } else if (n == "v") {
                in_v = true;
            }
            break;
        }
        case XmlPull::Event::End: {
            const auto n = xml.local_name();
            if (n == "v") {
                in_v = false;
            } else if (n == "row") {
                rows.push_back(std::move(row));
                row = WorkbookRow();
            } else if (n == "c") {
                std::string cell;
                if (shared) {
                    const auto i = shared_index(value);
                    if (i && *i < strings.size()) cell = strings[*i];
                } else {
                    cell = value;
                }
                // Sheets may leave out blank cells, so gaps are filled with empty strings: C after
                // A makes the row three wide, and the header's column numbers stay valid for the
                // data rows.
                if (column >= row.size()) row.resize(column + 1);
                row[column] = std::move(cell);
            }
            break;
        }
        case XmlPull::Event::Text:
            if (in_v && !xml.unresolved()) value += xml.text();
            break;
        default: break;
        }
    }
    return rows;
}

}  // namespace vx::cameras
