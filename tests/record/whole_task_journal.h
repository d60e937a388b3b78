// A whole task of two cycles with every kind of record, as the task writes it: the journal that
// the check's tests corrupt line by line, and that the check command's tests hand to the program.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace whole_task {

// The application version every task of the journal runs, as its records describe it.
inline const std::string d = "cpu;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;";

inline const std::string header =
    "12:00:00 (42): method 3;2400\nLongueur_wu;120\nCredit_cycle;7.000000;2\n";
inline const std::string cycle1 =
    "12:00:01 (42): cycle1\n"
    "hostid;1\n"
    "p_model;cpu;5;4\n"
    "edd;PCI\\VEN_1234;Display\n"
    "GPU;NVIDIA;0;GeForce;-1;20;1500\n"
    "No ATI library found.\n"
    "1700000000;delai;Alpha;astro|Astro Search;;1699990000;1701000000\n"
    "1700000000;resources;wu_a_0;" +
    d +
    ";1 CPUs\n"
    "1700000000;active_project;Alpha;cpu;5;2400;12345\n"
    "projet;http://alpha.example/;Alpha\n";
inline const std::string cycle2 =
    "12:01:01 (42): cycle2\n"
    "1700000060;upload;" +
    d +
    ";1500.000000;3000.500000\n"
    "1700000060;download;Alpha;astro|Astro Search;1000.000000;;3000.500000\n"
    "1700000060;conso|wu_a;" +
    d +
    ";1048575;1048575\n"
    "1700000060;check|wu_a;" +
    d +
    ";59|50;60|50\n"
    "1700000060;occupation;" +
    d +
    ";1.5;2\n"
    "1700000060;duree|wu_a;" +
    d +
    ";3000.500000;3100.250000;\n"
    "1700000060;run;wu_a_0;" +
    d + ";3;1 CPUs;\n";
inline const std::string end_of_task =
    "1700000070;New_wu;Alpha;astro|Astro Search;5\n"
    "1700000060;Dl_app;Alpha;astro|Astro Search;4096.000000;\n"
    "1700000060;run;wu_b_0;" +
    d +
    ";5;0.5 CPUs\n"
    "Activetask\t" +
    d + ";0.5 CPUs\n";
inline const std::string valid = header + cycle1 + cycle2 + end_of_task;
// Line numbers in `valid`.
inline constexpr int first_cycle2_line = 14;
inline constexpr int activetask_line = 25;

// `text` with its first `from` replaced by `to`; a test that names a text not there fails.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

}  // namespace whole_task
