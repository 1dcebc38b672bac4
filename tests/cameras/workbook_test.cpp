// The workbook reader over workbooks made in the test: the signature, the members it needs, the
// size cap, shared strings, cell placement by reference and the rows of a broken sheet.
#include <gtest/gtest.h>

#include <optional>

#include "cameras/workbook.hpp"
#include "support/xlsx_writer.hpp"

namespace vx::cameras {
namespace {

using Rows = WorkbookRows;

// The leading space lets this follow a tag name directly, as in "<worksheet" + kNs + ">".
const std::string kNs = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";

std::string sheet(const std::string& data) { return "<worksheet" + kNs + "><sheetData>" + data + "</sheetData></worksheet>"; }
std::string sst(const std::string& items) { return "<sst" + kNs + ">" + items + "</sst>"; }

// With no second argument the archive has no shared strings member at all, which is a different
// case from a member holding an empty list.
std::string book(const std::string& sheet_xml, std::optional<std::string> shared = std::nullopt) {
    std::vector<test::ZipMember> m{{"xl/worksheets/sheet1.xml", sheet_xml}};
    if (shared) m.push_back({"xl/sharedStrings.xml", *shared});
    return test::make_zip(m);
}

TEST(Workbook, RefusesWhatIsNotAReadableWorkbook) {
    const std::string not_xlsx = "utic: catalogue is not an .xlsx (the key may have been rejected)";
    // Each pair is the input bytes and the start of the expected error. "PK\x03" is one byte short
    // of the four-byte zip signature; the fourth case has all four bytes and so gets as far as the
    // archive reader. "XL/" counts as missing because member names are matched by case.
    const std::pair<std::string, std::string> cases[] = {
        {"PK\x03", not_xlsx},
        {"PKzz and more", not_xlsx},
        {"<!doctype html><p>login</p>", not_xlsx},
        {std::string("PK\x03\x04", 4) + "not a zip at all", "utic: catalogue is not readable ("},
        {test::make_zip({{"xl/worksheets/sheet2.xml", sheet("")}}), "utic: catalogue is missing xl/worksheets/sheet1.xml"},
        {test::make_zip({{"XL/worksheets/sheet1.xml", sheet("")}}), "utic: catalogue is missing xl/worksheets/sheet1.xml"},
        {test::make_zip({{"xl/worksheets/sheet1.xml", "<worksheet>\xff</worksheet>"}}),
         "utic: xl/worksheets/sheet1.xml is not text ("},
    };
    for (const auto& [bytes, want] : cases) {
        auto r = read_first_sheet_rows(bytes);
        ASSERT_FALSE(r.ok()) << want;
        EXPECT_TRUE(r.error().starts_with(want)) << r.error();
    }
}

TEST(Workbook, ReadsMembersUpToTheCapAndRefusesOneByteMore) {
    // Deflated zeros: the archive stays small while the member inflates to the cap and past it.
    const std::string head = "<worksheet" + kNs + "><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>";
    // Subtracting head.size() makes the member exactly kWorkbookMemberCap bytes long. Spaces after
    // the root element are legal XML, so the row still reads as {"1"}.
    std::string at_cap = head + std::string(kWorkbookMemberCap - head.size(), ' ');
    auto ok = read_first_sheet_rows(test::make_zip({{"xl/worksheets/sheet1.xml", at_cap}}));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, (Rows{{"1"}}));
    at_cap += ' ';
    const std::string past = test::make_zip({{"xl/worksheets/sheet1.xml", at_cap}});
    at_cap = std::string();
    // The archive is under 1 MiB, so the refusal below comes from the inflated size and not from
    // the size of the input.
    EXPECT_LT(past.size(), 1u << 20);
    auto r = read_first_sheet_rows(past);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "utic: xl/worksheets/sheet1.xml decompresses past the size limit");

    // A member whose directory entry understates its size is still cut at the cap as it inflates.
    std::string lying = past;
    const std::string name = "xl/worksheets/sheet1.xml";
    // The name stands in the local header and again in the central directory. Both hold a size, so
    // both are patched.
    for (std::size_t at = lying.find(name); at != std::string::npos; at = lying.find(name, at + 1)) {
        // Uncompressed size: 22 bytes after the signature in a local header, 24 in a central one.
        const bool central = at >= 46 && lying.compare(at - 46, 4, "PK\x01\x02", 4) == 0;
        // The name starts 30 bytes after a local signature and 46 after a central one. With a
        // local header at offset 0 the name is at 30 and the field at 22. The at >= 46 test keeps
        // the unsigned subtraction from wrapping.
        const std::size_t field = central ? at - 46 + 24 : at - 30 + 22;
        // Zip numbers are little-endian, so 0x10 and three zero bytes claim a size of 16.
        for (int i = 0; i < 4; ++i) lying[field + i] = i == 0 ? '\x10' : '\0';
    }
    auto l = read_first_sheet_rows(lying);
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(l.error().starts_with("utic: xl/worksheets/sheet1.xml ")) << l.error();
}

TEST(Workbook, BuildsRowsFromCellsSharedStringsAndReferences) {
    // Index 1 is the empty entry, index 2 joins two runs, and index 3 takes in the rPh text as
    // well, giving "x & yph".
    const std::string shared = sst(R"(<si><t>zero</t></si><si/><si><r><t xml:space="preserve">A </t></r> <r><t>B</t></r></si>)"
                                   R"(<si><t>x &amp; y</t><rPh><t>ph</t></rPh></si>)");
    struct Case {
        std::string data;
        Rows want;
        // Printed on failure; its opening words also choose how the loop below wraps the data.
        const char* what;
    };
    // In the second case C1 makes the row three long, A1 fills index 0 and the second A1
    // overwrites it. In the third, C fills index 2, so a cell without a usable reference lands on
    // index 3, while XFD is index 16383 and stretches the row to 16384 entries.
    const Case cases[] = {
        {R"(<row><c r="B1"><v>b</v></c><c r="D1"><v>d</v></c></row>)", {{"", "b", "", "d"}}, "gaps are empty texts"},
        {R"(<row><c r="C1"><v>c</v></c><c r="A1"><v>a</v></c><c r="A1"><v>a2</v></c></row>)", {{"a2", "", "c"}},
         "a later cell fills its own column; the same reference replaces"},
        {R"(<row><c r="C1"><v>c</v></c><c><v>none</v></c></row><row><c r="C2"><v>c</v></c><c r="1A"><v>digit</v></c></row>)"
         R"(<row><c r="C3"><v>c</v></c><c r="XFE3"><v>far</v></c><c r="XFD3"><v>last</v></c></row>)",
         {{"", "", "c", "none"}, {"", "", "c", "digit"}, [] {
              std::vector<std::string> r(16384);
              r[2] = "c";
              r[3] = "far";
              r[16383] = "last";
              return r;
          }()},
         "no reference, no leading letter, past XFD: after the last filled"},
        {R"(<row><c t="s"><v>0</v></c><c t="s"><v>1</v></c><c t="s"><v> 2 </v></c><c t="s"><v>+3</v></c></row>)",
         {{"zero", "", "A B", "x & yph"}}, "entries by index; an empty si keeps the positions; runs join"},
        {R"(<row><c t="s"><v>-1</v></c><c t="s"><v>abc</v></c><c t="s"><v></v></c><c t="s"><v>4</v></c><c t="s"/></row>)",
         {{"", "", "", ""}}, "bad or out-of-range indexes are empty texts"},
        {R"(<row><c t="n"><v>126.9779692</v></c><c t="str"><v> 1 </v></c><c><f>SUM(A1)</f><v>7</v></c><c t="inlineStr"><is><t>i</t></is></c></row>)",
         {{"126.9779692", " 1 ", "7", ""}}, "other types as written; formulas and inline strings unread"},
        {R"(<c r="A1"><v>stray</v></c><row/><row><c><v>1</v></c></row><row></row>)", {{"1"}, {}},
         "cells outside rows and empty-element rows add nothing"},
        {R"(<row><c><v>1</v></c></row><row><c><v>2</v></c></row><row><c><v>3</v></c)", {{"1"}, {"2"}},
         "a sheet broken off keeps the rows closed before the break"},
    };
    for (const auto& c : cases) {
        std::string xml = sheet(c.data);
        // This data stops inside a tag, and sheet() would add closing tags after it. The case's
        // label must keep this beginning for the branch to apply.
        if (std::string_view(c.what).starts_with("a sheet broken")) xml = "<worksheet" + kNs + "><sheetData>" + c.data;
        auto r = read_first_sheet_rows(book(xml, shared));
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.what;
    }

    // Without shared strings the workbook reads; its shared cells are empty.
    auto bare = read_first_sheet_rows(book(sheet(R"(<row><c t="s"><v>0</v></c><c><v>5</v></c></row>)")));
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(*bare, (Rows{{"", "5"}}));
    // A stored (not deflated) member reads the same.
    auto stored = read_first_sheet_rows(test::make_zip({{"xl/worksheets/sheet1.xml", sheet("<row><c><v>s</v></c></row>"), true}}));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, (Rows{{"s"}}));
}

TEST(Workbook, ColumnsFromReferences) {
    // The 7 passed below is the fallback, so a 7 here means the reference was unusable. Letters
    // are base-26 digits with A as 1, less one at the end: AA is 26 + 1 - 1 = 26, XFD is 24*676 +
    // 6*26 + 4 - 1 = 16383. Lower case works, and a row number is not required.
    const std::pair<std::optional<std::string_view>, std::size_t> cases[] = {
        {"A1", 0}, {"z9", 25}, {"AA1", 26}, {"XFD1", 16383}, {"XFE1", 7}, {"1A", 7}, {"", 7}, {std::nullopt, 7}, {"B", 1},
    };
    for (const auto& [ref, want] : cases) EXPECT_EQ(column_from_reference(ref, 7), want) << ref.value_or("(none)");
}

}  // namespace
}  // namespace vx::cameras
