#!/usr/bin/env python3
"""Builds the built-in seed catalogue (src/satellites/seed_tles_data.cpp) from public element sets.

The element sets come from the satellite data file that Debian's gpredict package ships
(/usr/share/gpredict/data/satdata/satellites.dat; the package is GPL-2+, the element sets in it
are public NORAD/CelesTrak data of early 2018). Get it without installing gpredict:

    apt-get download gpredict && dpkg -x gpredict_*.deb /tmp/gpredict
    python3 tools/seed_tles/make_seed_tles.py /tmp/gpredict/usr/share/gpredict/data/satdata/satellites.dat

The catalogue opens with ten fixed objects. Six of them were launched after that data was taken
(or are missing from it); their sets are made here from their documented orbits (inclination,
height, eccentricity) with the epoch 2024-01-01 and valid checksums, and are marked in ORBITS.
The other 491 are picked from the packaged sets in turn from each family of names (stations,
weather, navigation, constellations, rocket bodies, debris ...), so the mix stays broad.
"""
import json
import math
import re
import sys

FIRST_TEN = ["ISS (ZARYA)", "HST", "CSS (TIANHE)", "TERRA", "ISS (NAUKA)", "LANDSAT 9",
             "SENTINEL-2B", "METEOR-M2 3", "SENTINEL-6A", "RESURS-DK 1"]
TOTAL = 501
MU = 398600.4418
RE = 6378.137

# Documented orbits of the objects the packaged data lacks:
# name: (catalogue number, designator, inclination deg, perigee km, apogee km, RAAN, arg. perigee, mean anomaly)
ORBITS = {
    "CSS (TIANHE)": (48274, "21035A", 41.47, 377.0, 385.0, 120.0, 80.0, 20.0),
    "ISS (NAUKA)": (49044, "21066A", 51.64, 415.0, 422.0, 60.0, 30.0, 300.0),
    "LANDSAT 9": (49260, "21088A", 98.22, 702.0, 706.0, 110.0, 90.0, 270.0),
    "SENTINEL-2B": (42063, "17013A", 98.57, 784.0, 789.0, 100.0, 90.0, 180.0),
    "METEOR-M2 3": (57166, "23091A", 98.69, 820.0, 825.0, 90.0, 70.0, 10.0),
    "SENTINEL-6A": (46984, "20086A", 66.04, 1330.0, 1345.0, 200.0, 270.0, 90.0),
}


def checksum(line):
    total = 0
    for ch in line[:68]:
        if ch.isdigit():
            total += int(ch)
        elif ch == "-":
            total += 1
    return str(total % 10)


def made_set(name):
    num, desig, inc, per, apo, raan, argp, ma = ORBITS[name]
    a = RE + (per + apo) / 2.0
    ecc = (apo - per) / (2.0 * a)
    n_rev_day = math.sqrt(MU / a ** 3) * 86400.0 / (2.0 * math.pi)
    l1 = "1 {:05d}U {:<8} {} {} {} {} 0 {:4d}".format(
        num, desig, "24001.00000000", " .00001000", " 00000-0", " 10000-3", 999)
    l2 = "2 {:05d} {:8.4f} {:8.4f} {:07d} {:8.4f} {:8.4f} {:11.8f}{:5d}".format(
        num, inc, raan, int(round(ecc * 1e7)), argp, ma, n_rev_day, 1000)
    return l1 + checksum(l1), l2 + checksum(l2)


def read_packaged(path):
    sets, cur = [], {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\r\n")
            if line.startswith("["):
                cur = {}
            elif line.startswith("NAME="):
                cur["name"] = line[5:].strip()
            elif line.startswith("TLE1="):
                cur["l1"] = line[5:].rstrip()
            elif line.startswith("TLE2="):
                cur["l2"] = line[5:].rstrip()
                if len(cur.get("l1", "")) == 69 and len(cur["l2"]) == 69 and cur.get("name"):
                    if checksum(cur["l1"]) == cur["l1"][68] and checksum(cur["l2"]) == cur["l2"][68]:
                        sets.append(dict(cur))
    return sets


def family(name):
    word = re.split(r"[ \-(]", name.upper())[0]
    if "DEB" in name.upper():
        return "DEB"
    if "R/B" in name.upper():
        return "R/B"
    return word


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    out_path = argv[2] if len(argv) > 2 else "src/satellites/seed_tles_data.cpp"
    packaged = read_packaged(argv[1])
    by_name = {s["name"]: s for s in packaged}
    chosen, numbers = [], set()

    def take(name, l1, l2):
        num = l1[2:7]
        if num in numbers:
            return
        numbers.add(num)
        chosen.append({"name": name, "l1": l1, "l2": l2, "group": "seed"})

    for name in FIRST_TEN:
        if name in by_name:
            take(name, by_name[name]["l1"], by_name[name]["l2"])
        else:
            take(name, *made_set(name))
    assert len(chosen) == 10, "the ten fixed objects must have distinct numbers"

    families = {}
    for s in sorted(packaged, key=lambda s: s["l1"][2:7]):
        families.setdefault(family(s["name"]), []).append(s)
    order = sorted(families, key=lambda k: (-len(families[k]), k))
    while len(chosen) < TOTAL and any(families.values()):
        for k in order:
            if families[k] and len(chosen) < TOTAL:
                s = families[k].pop(0)
                take(s["name"], s["l1"], s["l2"])
    if len(chosen) != TOTAL:
        sys.exit("only {} distinct sets available".format(len(chosen)))

    # One blank after each colon and comma, keys in the record's order.
    text = "[" + ", ".join(json.dumps(r, ensure_ascii=False, separators=(", ", ": ")) for r in chosen) + "]"
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("// Generated by tools/seed_tles/make_seed_tles.py from the element sets Debian's gpredict\n")
        f.write("// package ships (public NORAD/CelesTrak data); see that script. Do not edit by hand.\n")
        f.write('#include "satellites/satellites_store.hpp"\n\n')
        f.write("namespace vx::satellites {\n\nnamespace {\n\n")
        f.write("constexpr std::string_view kSeedTles = R\"seed(" + text + ")seed\";\n\n")
        f.write("}  // namespace\n\n")
        f.write("std::string_view seed_tles_json() { return kSeedTles; }\n\n")
        f.write("}  // namespace vx::satellites\n")
    print("{} sets, {} bytes of JSON -> {}".format(len(chosen), len(text.encode("utf-8")), out_path))


if __name__ == "__main__":
    main(sys.argv)
