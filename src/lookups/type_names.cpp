/*
 * Turns what is known of an aircraft type into the title of an article, and judges from a file's
 * name and size whether it can serve as a photo. There are two ways to a title: an exact look-up
 * of a short designator in a hash map, and a walk over maker groups that searches free text for
 * words, where the first match wins. Both convert the case of their input first, because the
 * tables hold one case only: upper for designators, lower for search words. The titles handed out
 * are views of string literals, so they stay valid after the call. The photo check is independent
 * of both.
 */
#include "lookups/type_names.hpp"

#include <string>
#include <unordered_map>

#include "base/case_map.hpp"
#include "base/text.hpp"

namespace vx::lookups {
namespace {

// Helicopter and light-aircraft designators to the article of their model.
const std::unordered_map<std::string_view, std::string_view> kDesignators = {
    {"R22", "Robinson R22"},
    {"R44", "Robinson R44"},
    {"R66", "Robinson R66"},
    {"B06", "Bell 206"},
    {"B06T", "Bell 206"},
    {"UH1", "Bell 212"},
    {"UH1Y", "Bell 212"},
    {"B205", "Bell 212"},
    {"B212", "Bell 212"},
    {"B214", "Bell 214"},
    {"B222", "Bell 222"},
    {"B230", "Bell 230"},
    {"B407", "Bell 407"},
    {"B412", "Bell 412"},
    {"B429", "Bell 429 GlobalRanger"},
    {"B430", "Bell 430"},
    {"B505", "Bell 505 Jet Ranger X"},
    {"AS50", "Eurocopter AS350 Écureuil"},
    {"AS55", "Eurocopter AS350 Écureuil"},
    {"H125", "Eurocopter AS350 Écureuil"},
    {"H125M", "Eurocopter AS350 Écureuil"},
    {"AS65", "Eurocopter AS365 Dauphin"},
    {"H155", "Eurocopter AS365 Dauphin"},
    {"AS32", "Eurocopter AS332 Super Puma"},
    {"AS3B", "Eurocopter AS332 Super Puma"},
    {"H215", "Eurocopter AS332 Super Puma"},
    {"EC20", "Eurocopter EC120 Colibri"},
    {"H120", "Eurocopter EC120 Colibri"},
    {"EC25", "Eurocopter EC225 Super Puma"},
    {"H225", "Eurocopter EC225 Super Puma"},
    {"EC30", "Eurocopter EC130"},
    {"H130", "Eurocopter EC130"},
    {"EC35", "Eurocopter EC135"},
    {"H135", "Eurocopter EC135"},
    {"EC45", "Eurocopter EC145"},
    {"H145", "Eurocopter EC145"},
    {"EC55", "Eurocopter EC155"},
    {"EC75", "Eurocopter EC175"},
    {"H175", "Eurocopter EC175"},
    {"H160", "Airbus Helicopters H160"},
    {"S70", "Sikorsky UH-60 Black Hawk"},
    {"S70I", "Sikorsky UH-60 Black Hawk"},
    {"H60", "Sikorsky UH-60 Black Hawk"},
    {"S61", "Sikorsky S-61"},
    {"S64", "Sikorsky S-64 Skycrane"},
    {"S76", "Sikorsky S-76"},
    {"S92", "Sikorsky S-92"},
    {"EH10", "AgustaWestland AW101"},
    {"A109", "AgustaWestland AW109"},
    {"A119", "AgustaWestland AW119 Koala"},
    {"A139", "AgustaWestland AW139"},
    {"A169", "AgustaWestland AW169"},
    {"A189", "AgustaWestland AW189"},
    {"MD50", "MD Helicopters MD 500"},
    {"H500", "MD Helicopters MD 500"},
    {"H50", "MD Helicopters MD 500"},
    {"369", "MD Helicopters MD 500"},
    {"MD52", "MD Helicopters MD 520N"},
    {"MD60", "MD Helicopters MD 600N"},
    {"EXPL", "MD Helicopters MD Explorer"},
    {"GAZL", "Aérospatiale Gazelle"},
    {"LYNX", "Westland Lynx"},
    {"NH90", "NHIndustries NH90"},
    {"EN28", "Enstrom F-28"},
    {"EN48", "Enstrom F-28"},
    {"G2CA", "Guimbal Cabri G2"},
    {"CABR", "Guimbal Cabri G2"},
    {"S300", "Schweizer 300"},
    {"S330", "Schweizer 300"},
    {"S333", "Schweizer 300"},
    {"C150", "Cessna 150"},
    {"C152", "Cessna 152"},
    {"C172", "Cessna 172"},
    {"C72R", "Cessna 172"},
    {"C177", "Cessna 177 Cardinal"},
    {"C77R", "Cessna 177 Cardinal"},
    {"C182", "Cessna 182 Skylane"},
    {"C82R", "Cessna 182 Skylane"},
    {"C82T", "Cessna 182 Skylane"},
    {"C205", "Cessna 206"},
    {"C206", "Cessna 206"},
    {"C207", "Cessna 206"},
    {"C210", "Cessna 206"},
    {"C208", "Cessna 208 Caravan"},
    {"C310", "Cessna 310"},
    {"C337", "Cessna Skymaster"},
    {"PA18", "Piper PA-18 Super Cub"},
    {"PA28", "Piper PA-28 Cherokee"},
    {"P28A", "Piper PA-28 Cherokee"},
    {"P28B", "Piper PA-28 Cherokee"},
    {"P28R", "Piper PA-28 Cherokee"},
    {"P28T", "Piper PA-28 Cherokee"},
    {"PA32", "Piper PA-32"},
    {"P32R", "Piper PA-32"},
    {"P32T", "Piper PA-32"},
    {"PA34", "Piper PA-34 Seneca"},
    {"PA44", "Piper PA-44 Seminole"},
    {"PA46", "Piper PA-46"},
    {"P46T", "Piper PA-46"},
    {"SR20", "Cirrus SR20"},
    {"SR22", "Cirrus SR22"},
    {"S22T", "Cirrus SR22"},
    {"DA40", "Diamond DA40"},
    {"DA42", "Diamond DA42"},
    {"DA62", "Diamond DA62"},
    {"BE33", "Beechcraft Bonanza"},
    {"BE35", "Beechcraft Bonanza"},
    {"BE36", "Beechcraft Bonanza"},
    {"BE55", "Beechcraft Baron"},
    {"BE58", "Beechcraft Baron"},
    {"BE10", "Beechcraft King Air"},
    {"BE20", "Beechcraft King Air"},
    {"BE30", "Beechcraft King Air"},
    {"BE9L", "Beechcraft King Air"},
    {"B350", "Beechcraft King Air"},
    {"BE76", "Beechcraft Duchess"},
    {"TBM7", "Socata TBM"},
    {"TBM8", "Socata TBM"},
    {"TBM9", "Socata TBM"},
    {"PC12", "Pilatus PC-12"},
    {"PC6", "Pilatus PC-6 Porter"},
    {"M20J", "Mooney M20"},
    {"M20P", "Mooney M20"},
    {"M20T", "Mooney M20"},
    {"M20V", "Mooney M20"},
    {"RV6", "Van's Aircraft RV series"},
    {"RV7", "Van's Aircraft RV series"},
    {"RV8", "Van's Aircraft RV series"},
    {"RV9", "Van's Aircraft RV series"},
    {"RV10", "Van's Aircraft RV series"},
    {"RV14", "Van's Aircraft RV series"},
};

// One row of a maker's table. Its words are alternatives: the row matches when at least one of
// them occurs in the lower-cased type text, so they must be written in lower case.
struct TypeTest {
    std::vector<std::string_view> words;
    std::string_view title;  // empty: the nested list decides
    // Holding a vector of the type still being defined is allowed for std::vector since C++17.
    std::vector<TypeTest> nested;
    // Used when the row matches by its words but no nested row does. A row with an empty title
    // needs a text here, or the result would be a present but empty title.
    std::string_view otherwise;
};

// The rows that apply to a manufacturer. The table below fills these fields by position, so a new
// field or a changed order means touching each entry.
struct MakerGroup {
    std::vector<std::string_view> makers;
    bool airbus_helicopters;  // also applies to a manufacturer naming both "airbus" and "helicopter"
    std::vector<TypeTest> tests;
    std::string_view none_title;  // taken when no test matches and the walk ends here
    // When true, a miss in this group stops the walk, with none_title or with nothing. When false,
    // the walk goes on to later groups, which may also apply to the same manufacturer.
    bool none_ends;
};

// Order matters between groups and within them. A manufacturer can belong to more than one group:
// "Airbus Helicopters" with type "H125" first enters the airbus group, matches no row there and,
// as none_ends is false, reaches the eurocopter group, where "h125" gives the AS350 title. Within
// a group the longer or more specific word has to come first: "an-225" before "an-22" before
// "an-2", "falcon 2000" before "falcon 200" before "falcon 20", "twin otter" before "otter".
// Likewise the Fokker numbers precede "f28", so that "f28 mark 0100" becomes Fokker 100.
const std::vector<MakerGroup> kGroups = {
    // 1
    {{"boeing"}, false, {
        {{"707"}, "Boeing 707", {}, ""},
        {{"717"}, "Boeing 717", {}, ""},
        {{"727"}, "Boeing 727", {}, ""},
        {{"737"}, "", {
            {{"max"}, "Boeing 737 MAX", {}, ""},
            {{"700", "800", "900", "ng", "next"}, "Boeing 737 Next Generation", {}, ""},
            {{"100", "200", "300", "400", "500"}, "Boeing 737 Classic", {}, ""},
        }, "Boeing 737"},
        {{"747"}, "Boeing 747", {}, ""},
        {{"757"}, "Boeing 757", {}, ""},
        {{"767"}, "Boeing 767", {}, ""},
        {{"777"}, "", {
            {{"x", "9"}, "Boeing 777X", {}, ""},
        }, "Boeing 777"},
        {{"787"}, "Boeing 787 Dreamliner", {}, ""},
    }, "", false},
    // 2
    {{"airbus"}, false, {
        {{"a220"}, "Airbus A220", {}, ""},
        {{"a300"}, "Airbus A300", {}, ""},
        {{"a310"}, "Airbus A310", {}, ""},
        {{"a318"}, "Airbus A318", {}, ""},
        {{"a319"}, "Airbus A319", {}, ""},
        {{"a320"}, "Airbus A320", {}, ""},
        {{"a321"}, "Airbus A321", {}, ""},
        {{"a330"}, "Airbus A330", {}, ""},
        {{"a340"}, "Airbus A340", {}, ""},
        {{"a350"}, "Airbus A350", {}, ""},
        {{"a380"}, "Airbus A380", {}, ""},
        {{"a400"}, "Airbus A400M Atlas", {}, ""},
    }, "", false},
    // 3
    {{"embraer"}, false, {
        {{"190-e2", "e190-e2", "e2"}, "Embraer E-Jet E2 family", {}, ""},
        {{"170"}, "Embraer 170", {}, ""},
        {{"175"}, "Embraer 175", {}, ""},
        {{"190"}, "Embraer 190", {}, ""},
        {{"195"}, "Embraer 195", {}, ""},
        {{"erj", "145", "140", "135"}, "Embraer ERJ family", {}, ""},
        {{"phenom"}, "Embraer Phenom 300", {}, ""},
        {{"legacy"}, "Embraer Legacy 600", {}, ""},
        {{"lineage"}, "Embraer Lineage 1000", {}, ""},
    }, "", false},
    // 4
    {{"bombardier", "havilland"}, false, {
        {{"dhc-8", "dash 8", "q400", "q300", "q200", "q100"}, "De Havilland Canada Dash 8", {}, ""},
        {{"dhc-7", "dash 7"}, "De Havilland Canada Dash 7", {}, ""},
        {{"dhc-6", "twin otter"}, "De Havilland Canada DHC-6 Twin Otter", {}, ""},
        {{"dhc-3", "otter"}, "De Havilland Canada DHC-3 Otter", {}, ""},
        {{"dhc-2", "beaver"}, "De Havilland Canada DHC-2 Beaver", {}, ""},
        {{"crj-1000", "crj1000"}, "Bombardier CRJ1000", {}, ""},
        {{"crj-900", "crj900", "crj-700", "crj700"}, "Bombardier CRJ700 series", {}, ""},
        {{"crj-200", "crj200", "crj-100", "crj"}, "Bombardier CRJ100/200", {}, ""},
        {{"global"}, "Bombardier Global Express", {}, ""},
        {{"challenger"}, "Bombardier Challenger 600 series", {}, ""},
        {{"learjet"}, "Bombardier Learjet", {}, ""},
    }, "", false},
    // 5
    {{"atr"}, false, {
        {{"72"}, "ATR 72", {}, ""},
        {{"42"}, "ATR 42", {}, ""},
    }, "", false},
    // 6
    {{"beech"}, false, {
        {{"1900"}, "Beechcraft 1900", {}, ""},
        {{"king air", "b200", "b300", "b350", "c90", "be20", "be9"}, "Beechcraft King Air", {}, ""},
        {{"baron", "58", "55"}, "Beechcraft Baron", {}, ""},
        {{"bonanza", "a36", "v35", "g36"}, "Beechcraft Bonanza", {}, ""},
        {{"premier"}, "Beechcraft Premier I", {}, ""},
    }, "", false},
    // 7
    {{"cessna"}, false, {
        {{"150"}, "Cessna 150", {}, ""},
        {{"152"}, "Cessna 152", {}, ""},
        {{"170"}, "Cessna 170", {}, ""},
        {{"172"}, "Cessna 172", {}, ""},
        {{"175"}, "Cessna 175", {}, ""},
        {{"177"}, "Cessna 177", {}, ""},
        {{"180"}, "Cessna 180", {}, ""},
        {{"182"}, "Cessna 182", {}, ""},
        {{"185"}, "Cessna 185", {}, ""},
        {{"195"}, "Cessna 195", {}, ""},
        {{"205", "206", "t206", "u206"}, "Cessna 206", {}, ""},
        {{"207"}, "Cessna 207", {}, ""},
        {{"208", "caravan"}, "Cessna 208 Caravan", {}, ""},
        {{"210"}, "Cessna 210", {}, ""},
        {{"310"}, "Cessna 310", {}, ""},
        {{"337"}, "Cessna 337 Skymaster", {}, ""},
        {{"340"}, "Cessna 340", {}, ""},
        {{"404"}, "Cessna 404 Titan", {}, ""},
        {{"414"}, "Cessna 414", {}, ""},
        {{"421"}, "Cessna 421", {}, ""},
        {{"441", "conquest"}, "Cessna 441 Conquest II", {}, ""},
        {{"citation", "510", "525", "550", "560", "650", "680", "700"}, "Cessna Citation family", {}, ""},
    }, "", false},
    // 8
    {{"mcdonnell", "douglas"}, false, {
        {{"md-80", "md80", "md-81", "md-82", "md-83", "md-87", "md-88"}, "McDonnell Douglas MD-80", {}, ""},
        {{"md-90"}, "McDonnell Douglas MD-90", {}, ""},
        {{"md-11"}, "McDonnell Douglas MD-11", {}, ""},
        {{"dc-9", "dc9"}, "McDonnell Douglas DC-9", {}, ""},
        {{"dc-10"}, "McDonnell Douglas DC-10", {}, ""},
        {{"dc-8"}, "Douglas DC-8", {}, ""},
    }, "", false},
    // 9
    {{"saab"}, false, {
        {{"340"}, "Saab 340", {}, ""},
        {{"2000"}, "Saab 2000", {}, ""},
        {{"105"}, "Saab 105", {}, ""},
    }, "", false},
    // 10
    {{"pilatus"}, false, {
        {{"pc-12", "pc12"}, "Pilatus PC-12", {}, ""},
        {{"pc-24"}, "Pilatus PC-24", {}, ""},
        {{"pc-6", "porter"}, "Pilatus PC-6 Porter", {}, ""},
        {{"pc-7"}, "Pilatus PC-7", {}, ""},
        {{"pc-9"}, "Pilatus PC-9", {}, ""},
        {{"pc-21"}, "Pilatus PC-21", {}, ""},
    }, "", false},
    // 11
    {{"cirrus"}, false, {
        {{"sr20"}, "Cirrus SR20", {}, ""},
        {{"sr22"}, "Cirrus SR22", {}, ""},
        {{"sf50", "vision"}, "Cirrus Vision SF50", {}, ""},
    }, "", false},
    // 12
    {{"piper"}, false, {
        {{"pa-28"}, "Piper PA-28 Cherokee", {}, ""},
        {{"cherokee six"}, "Piper PA-32", {}, ""},
        {{"cherokee", "warrior", "archer", "dakota"}, "Piper PA-28 Cherokee", {}, ""},
        {{"pa-32", "saratoga", "lance"}, "Piper PA-32", {}, ""},
        {{"pa-46", "malibu", "mirage", "m350", "m500", "m600"}, "Piper PA-46", {}, ""},
        {{"pa-44", "seminole"}, "Piper PA-44 Seminole", {}, ""},
        {{"pa-34", "seneca"}, "Piper PA-34 Seneca", {}, ""},
        {{"pa-31", "navajo", "cheyenne"}, "Piper PA-31 Navajo", {}, ""},
        {{"pa-18", "super cub"}, "Piper PA-18 Super Cub", {}, ""},
    }, "", false},
    // 13
    {{"diamond"}, false, {
        {{"da20"}, "Diamond DA20", {}, ""},
        {{"da40"}, "Diamond DA40", {}, ""},
        {{"da42"}, "Diamond DA42", {}, ""},
        {{"da62"}, "Diamond DA62", {}, ""},
        {{"da50"}, "Diamond DA50", {}, ""},
    }, "", false},
    // 14
    {{"gulfstream"}, false, {
        {{"g650"}, "Gulfstream G650", {}, ""},
        {{"g700"}, "Gulfstream G700", {}, ""},
        {{"g800"}, "Gulfstream G800", {}, ""},
        {{"g550"}, "Gulfstream G550", {}, ""},
        {{"g500"}, "Gulfstream G500", {}, ""},
        {{"g600"}, "Gulfstream G600", {}, ""},
        {{"g450"}, "Gulfstream G450", {}, ""},
        {{"g400"}, "Gulfstream G400", {}, ""},
        {{"g350"}, "Gulfstream G350", {}, ""},
        {{"g300"}, "Gulfstream G300", {}, ""},
        {{"g280"}, "Gulfstream G280", {}, ""},
        {{"g200"}, "IAI Galaxy", {}, ""},
        {{"g150"}, "Gulfstream G150", {}, ""},
        {{"g100"}, "IAI Astra", {}, ""},
        {{"gv", "g-v", "g v ", " v ", "g5"}, "Gulfstream V", {}, ""},
        {{"giv", "g-iv", "g iv", "g4 "}, "Gulfstream IV", {}, ""},
        {{"giii", "g-iii", "g3 "}, "Gulfstream III", {}, ""},
        {{"gii", "g-ii", "g2 "}, "Gulfstream II", {}, ""},
    }, "Gulfstream V", true},
    // 15
    {{"dassault"}, false, {
        {{"falcon 10x"}, "Dassault Falcon 10X", {}, ""},
        {{"falcon 10", "falcon10"}, "Dassault Falcon 10", {}, ""},
        {{"falcon 2000"}, "Dassault Falcon 2000", {}, ""},
        {{"falcon 200"}, "Dassault Falcon 200", {}, ""},
        {{"falcon 20", "falcon20"}, "Dassault Falcon 20", {}, ""},
        {{"falcon 50", "falcon50"}, "Dassault Falcon 50", {}, ""},
        {{"falcon 900"}, "Dassault Falcon 900", {}, ""},
        {{"falcon 7x"}, "Dassault Falcon 7X", {}, ""},
        {{"falcon 8x"}, "Dassault Falcon 8X", {}, ""},
        {{"falcon"}, "Dassault Falcon", {}, ""},
    }, "", false},
    // 16
    {{"antonov"}, false, {
        {{"an-225"}, "Antonov An-225 Mriya", {}, ""},
        {{"an-22"}, "Antonov An-22", {}, ""},
        {{"an-24", "an24"}, "Antonov An-24", {}, ""},
        {{"an-26"}, "Antonov An-26", {}, ""},
        {{"an-2"}, "Antonov An-2", {}, ""},
        {{"an-124"}, "Antonov An-124 Ruslan", {}, ""},
        {{"an-12"}, "Antonov An-12", {}, ""},
        {{"an-32"}, "Antonov An-32", {}, ""},
        {{"an-72"}, "Antonov An-72", {}, ""},
    }, "", false},
    // 17
    {{"tupolev"}, false, {
        {{"tu-134"}, "Tupolev Tu-134", {}, ""},
        {{"tu-154"}, "Tupolev Tu-154", {}, ""},
        {{"tu-204", "tu-214"}, "Tupolev Tu-204", {}, ""},
    }, "", false},
    // 18
    {{"ilyushin"}, false, {
        {{"il-62"}, "Ilyushin Il-62", {}, ""},
        {{"il-76"}, "Ilyushin Il-76", {}, ""},
        {{"il-86"}, "Ilyushin Il-86", {}, ""},
        {{"il-96"}, "Ilyushin Il-96", {}, ""},
        {{"il-114"}, "Ilyushin Il-114", {}, ""},
    }, "", false},
    // 19
    {{"sukhoi"}, false, {
        {{"superjet", "ssj"}, "Sukhoi Superjet 100", {}, ""},
    }, "", false},
    // 20
    {{"yakovlev", "yak"}, false, {
        {{"yak-40"}, "Yakovlev Yak-40", {}, ""},
        {{"yak-42"}, "Yakovlev Yak-42", {}, ""},
    }, "", false},
    // 21
    {{"comac"}, false, {
        {{"c919"}, "Comac C919", {}, ""},
        {{"c909", "arj"}, "Comac ARJ21", {}, ""},
        {{"c929"}, "Comac C929", {}, ""},
    }, "", false},
    // 22
    {{"lockheed"}, false, {
        {{"c-130", "c130", "hercules"}, "Lockheed C-130 Hercules", {}, ""},
        {{"c-5", "galaxy"}, "Lockheed C-5 Galaxy", {}, ""},
        {{"c-141", "starlifter"}, "Lockheed C-141 Starlifter", {}, ""},
        {{"l-1011", "tristar"}, "Lockheed L-1011 TriStar", {}, ""},
        {{"p-3", "orion"}, "Lockheed P-3 Orion", {}, ""},
    }, "", false},
    // 23
    {{"bae", "british aerospace", "avro"}, false, {
        {{"146"}, "British Aerospace 146", {}, ""},
        {{"rj70", "rj85", "rj100"}, "Avro RJ", {}, ""},
        {{"atp"}, "British Aerospace ATP", {}, ""},
        {{"jetstream", "j31", "j32", "j41"}, "BAe Jetstream", {}, ""},
    }, "", false},
    // 24
    {{"fokker"}, false, {
        {{"50"}, "Fokker 50", {}, ""},
        {{"70"}, "Fokker 70", {}, ""},
        {{"100"}, "Fokker 100", {}, ""},
        {{"f27", "friendship"}, "Fokker F27 Friendship", {}, ""},
        {{"f28", "fellowship"}, "Fokker F28 Fellowship", {}, ""},
    }, "", false},
    // 25
    {{"mitsubishi"}, false, {
        {{"mrj", "spacejet"}, "Mitsubishi SpaceJet", {}, ""},
    }, "", false},
    // 26
    {{"bell"}, false, {
        {{"206", "jet ranger"}, "Bell 206", {}, ""},
        {{"407"}, "Bell 407", {}, ""},
        {{"412"}, "Bell 412", {}, ""},
        {{"429"}, "Bell 429 GlobalRanger", {}, ""},
        {{"505"}, "Bell 505 Jet Ranger X", {}, ""},
    }, "", false},
    // 27
    {{"sikorsky"}, false, {
        {{"s-76"}, "Sikorsky S-76", {}, ""},
        {{"s-92"}, "Sikorsky S-92", {}, ""},
    }, "", false},
    // 28
    {{"robinson"}, false, {
        {{"r22"}, "Robinson R22", {}, ""},
        {{"r44"}, "Robinson R44", {}, ""},
        {{"r66"}, "Robinson R66", {}, ""},
    }, "", false},
    // 29
    {{"eurocopter"}, true, {
        {{"ec120"}, "Eurocopter EC120 Colibri", {}, ""},
        {{"ec135"}, "Eurocopter EC135", {}, ""},
        {{"ec145", "h145"}, "Eurocopter EC145", {}, ""},
        {{"as350", "h125"}, "Eurocopter AS350 Écureuil", {}, ""},
    }, "", false},
    // 30
    {{"leonardo", "agustawestland"}, false, {
        {{"aw139"}, "AgustaWestland AW139", {}, ""},
        {{"aw169"}, "AgustaWestland AW169", {}, ""},
        {{"aw189"}, "AgustaWestland AW189", {}, ""},
    }, "", true},
};

// A plain substring search without word boundaries: "100" is found in "0100". The test for empty
// text matters only for an empty word, which find would otherwise report at position 0.
bool contains(std::string_view text, std::string_view word) {
    return !text.empty() && text.find(word) != std::string_view::npos;
}

// Returns the title of the first row that matches, and nullopt only when no row does. Rows after
// the first match are not looked at, so a new row must stand before those whose words are
// contained in its own. The recursion goes as deep as the table is nested, which is one level
// below the top.
std::optional<std::string_view> run_tests(const std::vector<TypeTest>& tests, std::string_view type) {
    for (const auto& t : tests) {
        bool hit = false;
        for (auto w : t.words) hit = hit || contains(type, w);
        if (!hit) continue;
        if (!t.title.empty()) return t.title;
        // A nested miss falls back to otherwise and does not go on to the next row. In the 777
        // row, "777-9" meets the nested word "9" and gives Boeing 777X, while "777-300er" has
        // neither "x" nor "9" and gives Boeing 777.
        if (auto inner = run_tests(t.nested, type)) return inner;
        return t.otherwise;
    }
    return std::nullopt;
}

// Words that mark a picture as artwork or a chart and not a photo. They are searched for anywhere
// in the lower-cased file name, so they must be lower case, and a short word also rejects longer
// ones that contain it. The comparison is literal, which is why the three-view drawing is listed
// with a hyphen, without a separator and with a blank.
constexpr std::string_view kRejectWords[] = {"logo",       "wordmark", "icon",   "emblem", "seal",
                                             "badge",      "diagram",  "drawing", "silhouette", "3-view",
                                             "3view",      "3 view",   "map",    "flag"};

// The size test has to come first: with a tail longer than s the unsigned subtraction would wrap
// to a huge offset and substr would throw.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Counts the characters of a UTF-8 string by skipping continuation bytes, which have the bit
// pattern 10xxxxxx. "É" is the two bytes C3 89, of which only the first is counted, giving 1. The
// count is right only for valid UTF-8.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// Looks up a designator exactly, after trimming and upper-casing it: " r44 " becomes "R44" and
// gives "Robinson R44". An unknown code gives nullopt; there is no partial match, so each variant
// needs its own entry in the map.
std::optional<std::string_view> helicopter_ga_marketing_name(std::string_view type_code) {
    const std::string code = unicode_upper(trim_space(type_code));
    const std::size_t n = code_points(code);
    // The keys of the map are three to five characters long, from "R22" to "H125M". A key outside
    // that range could not be found unless these limits change with it. An empty or blank code
    // also stops here.
    if (n < 3 || n > 5) return std::nullopt;
    auto it = kDesignators.find(code);
    if (it == kDesignators.end()) return std::nullopt;
    // The result views the literal in the map and not the local string code, so it may be
    // returned.
    return it->second;
}

// Walks the maker groups in table order and returns a list with one title, or an empty one.
// "Boeing" with "737-800" enters the first group, hits the "737" row, misses "max" in its nested
// list, hits "800" and returns Boeing 737 Next Generation. An empty manufacturer applies to no
// group and so gives an empty list, whatever the type says.
std::vector<std::string_view> aircraft_type_marketing_name(std::string_view manufacturer, std::string_view type) {
    const std::string m = unicode_lower(manufacturer);
    const std::string t = unicode_lower(type);
    for (const auto& g : kGroups) {
        bool applies = false;
        for (auto w : g.makers) applies = applies || contains(m, w);
        // Both words must occur, in either order and with other text between them. "Airbus" alone
        // does not open the helicopter group.
        if (g.airbus_helicopters) applies = applies || (contains(m, "airbus") && contains(m, "helicopter"));
        if (!applies) continue;
        if (auto title = run_tests(g.tests, t)) return {*title};
        // The group applied but none of its rows matched. For Gulfstream the walk ends with the
        // group's default, so even an empty type gives Gulfstream V. For Leonardo none_title is
        // empty and the answer is an empty list. Other groups fall through to the next one.
        if (g.none_ends) {
            if (g.none_title.empty()) return {};
            return {g.none_title};
        }
    }
    return {};
}

// Accepts a file by its name first and then by its size: a JPEG or PNG, no reject word in the
// name, at least 400 wide and of a moderate landscape shape. The name may come with or without the
// "File:" prefix of a wiki page title. Width and height have to be in the same unit, as only their
// ratio is tested.
bool is_usable_photo_file(std::string_view name, std::uint64_t width, std::uint64_t height) {
    std::string_view n = trim_space(name);
    while (n.substr(0, 5) == "File:") n.remove_prefix(5);
    // Trimmed again because a blank may follow the prefix: "File: a.jpg" leaves " a.jpg". A name
    // that was nothing but prefix is empty by now and is refused.
    n = trim_space(n);
    if (n.empty()) return false;
    std::string lower(n);
    // Only A to Z are lowered, which is enough as the extensions and the reject words are plain
    // ASCII. The bytes of other characters pass unchanged, so UTF-8 names stay intact.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The dot is part of the comparison, so the name has to carry a real extension. Vector
    // graphics and animations such as .svg and .gif are refused here.
    if (!ends_with(lower, ".jpg") && !ends_with(lower, ".jpeg") && !ends_with(lower, ".png")) return false;
    for (auto w : kRejectWords)
        if (lower.find(w) != std::string::npos) return false;
    // A width of exactly 400 passes. Height has no minimum of its own, but zero must be refused
    // before the division below.
    if (width < 400 || height == 0) return false;
    // Converted to double first, since integer division would turn 1200 by 800 into 1 instead of
    // 1.5. Both limits are inclusive: 1200 by 800 passes, a square picture at 1.0 is too narrow,
    // and a banner of 1200 by 400 at 3.0 is too wide.
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    return ratio >= 1.1 && ratio <= 2.4;
}

}  // namespace vx::lookups
