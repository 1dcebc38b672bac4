// Article titles from designators and registry texts, and the photo file filter.
#include <gtest/gtest.h>

#include "lookups/type_names.hpp"

namespace vx::lookups {
namespace {

TEST(TypeNames, DesignatorsNameTheirModel) {
    EXPECT_EQ(helicopter_ga_marketing_name("  h125m "), "Eurocopter AS350 Écureuil");
    EXPECT_EQ(helicopter_ga_marketing_name("rv10"), "Van's Aircraft RV series");
    EXPECT_EQ(helicopter_ga_marketing_name("369"), "MD Helicopters MD 500");
    EXPECT_EQ(helicopter_ga_marketing_name("C337"), "Cessna Skymaster");
    // Designators are trimmed and matched in any case, but only as a whole: H125MX has one letter
    // more than the accepted H125M and gives nothing. B738 is an airliner, which this function
    // does not name.
    for (const char* none : {"B738", "R2", "H125MX", ""}) EXPECT_FALSE(helicopter_ga_marketing_name(none)) << none;
}

TEST(TypeNames, ManufacturerAndTypeTextsNameTheirModel) {
    struct Case {
        const char* maker;
        const char* type;
        const char* title;  // "" for none
    };
    // Several texts begin like a shorter or different model name: Falcon 2000LX like Falcon 20,
    // An-26B like An-2, 737-800 like 737-8 MAX. The match has to tell them apart, or the wrong
    // title comes out. The maker matters as well: 737-800 without one, or Cessna 172 under
    // Textron, gives no title.
    const Case cases[] = {
        {"Boeing", "737-8 MAX", "Boeing 737 MAX"},
        {"Boeing", "737-800", "Boeing 737 Next Generation"},
        {"Boeing", "737-3H4", "Boeing 737"},
        {"Boeing", "777-300ER", "Boeing 777"},
        {"Boeing", "777-9", "Boeing 777X"},
        {"Embraer", "ERJ 190-100 IGW", "Embraer 190"},
        {"Gulfstream Aerospace", "GV-SP (G550)", "Gulfstream G550"},
        {"Gulfstream Aerospace", "G-1159", "Gulfstream V"},
        {"Airbus Helicopters", "EC135 T2", "Eurocopter EC135"},
        {"Airbus Helicopters", "AS 350", ""},
        {"de Havilland Canada", "DHC-8-402", "De Havilland Canada Dash 8"},
        {"Douglas", "DC-9-32", "McDonnell Douglas DC-9"},
        {"Avro", "RJ85", "Avro RJ"},
        {"Dassault", "Falcon 2000LX", "Dassault Falcon 2000"},
        {"Dassault", "Falcon 20F", "Dassault Falcon 20"},
        {"Dassault", "Falcon 900EX", "Dassault Falcon 900"},
        {"Antonov", "An-124-100", "Antonov An-124 Ruslan"},
        {"Antonov", "An-26B", "Antonov An-26"},
        {"Antonov", "An-2R", "Antonov An-2"},
        {"Piper", "PA-32-300 Cherokee Six", "Piper PA-32"},
        {"Piper", "Cherokee Six", "Piper PA-32"},
        {"AgustaWestland", "AW109", ""},
        {"", "737-800", ""},
        {"Textron", "Cessna 172", ""},
    };
    for (const auto& c : cases) {
        // The result is a list, empty for an unknown pair, so its size is asserted before got[0]
        // is compared.
        auto got = aircraft_type_marketing_name(c.maker, c.type);
        if (*c.title == '\0') {
            EXPECT_TRUE(got.empty()) << c.maker << " / " << c.type << " gave " << (got.empty() ? "" : got[0]);
        } else {
            ASSERT_EQ(got.size(), 1u) << c.maker << " / " << c.type;
            EXPECT_EQ(got[0], c.title) << c.maker << " / " << c.type;
        }
    }
}

TEST(TypeNames, ThePhotoFilterKeepsLandscapePhotographsOnly) {
    struct Case {
        const char* name;
        std::uint64_t w, h;
        bool usable;
    };
    // 399 by 200 is too small, although its ratio of 1.995 would do. 800 by 800 has ratio 1.0 and
    // fails, 1100 by 1000 with 1.1 passes, and so does 1200 by 500 with 2.4. A height of 0 has no
    // ratio and is refused. Map, icon and logo in a name refuse it in upper or lower case, and a
    // bare "File:" leaves no name.
    const Case cases[] = {
        {"File:Boeing 737 MAX.JPG", 1200, 800, true},
        {"File:Boeing 737 MAX.JPG", 399, 200, false},
        {"File:Boeing 737 MAX.JPG", 800, 800, false},
        {"File:Boeing 737 MAX.JPG", 1100, 1000, true},
        {"File:Boeing 737 MAX.JPG", 1200, 500, true},
        {"File:Boeing 737 MAX.JPG", 1200, 0, false},
        {"File:Plane.svg", 1200, 800, false},
        {"File:Plane.gif", 1200, 800, false},
        {" File:File:Tail.png ", 1200, 800, true},
        {"file:Tail.png", 1200, 800, true},
        {"Route Map.jpg", 1200, 800, false},
        {"Airline ICON.png", 1200, 800, false},
        {"Airline logo.jpeg", 1200, 800, false},
        {"File:", 1200, 800, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_usable_photo_file(c.name, c.w, c.h), c.usable) << c.name << " " << c.w << "x" << c.h;
}

}  // namespace
}  // namespace vx::lookups
