// Small journals as the task writes them, shared by the import and report tests.
#pragma once

#include <string>

namespace sample {

// One host's task: two tasks met, one of them finished with readings, the other still
// running at the end; a GPU. `host` and `base` vary the host id and the times.
inline std::string task_journal(int host, long long base) {
    const std::string d = "Fixture CPU;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;";
    const std::string g = "Fixture CPU;Alpha;gpu_app|GPU App;x86_64-pc-linux-gnu;cuda";
    const std::string t1 = std::to_string(base), t2 = std::to_string(base + 60),
                      t3 = std::to_string(base + 70), h = std::to_string(host);
    const std::string name_a = "wu_a" + h + "_0", name_b = "wu_b" + h + "_0",
                      name_c = "wu_c" + h + "_0";
    return "12:00:00 (42): method 3;2400\nLongueur_wu;120\nCredit_cycle;7.000000;2\n"
           "12:00:01 (42): cycle1\n"
           "hostid;" +
           h +
           "\n"
           "p_model;Fixture CPU;8;8\n"
           "edd;PCI\\VEN_10DE;GeForce\n"
           "GPU;NVIDIA;0;GeForce RTX " +
           h + ";-1;" + std::to_string(20 + host) +
           ";1500\n"
           "No ATI library found.\n" +
           t1 + ";delai;Alpha;astro|Astro Search;;" + std::to_string(base - 3600) + ";" +
           std::to_string(base + 86400) + "\n" + t1 + ";resources;" + name_a + ";" + d +
           ";1 CPUs\n" + t1 + ";delai;Alpha;astro|Astro Search;;" + std::to_string(base - 1800) +
           ";" + std::to_string(base + 7200) + "\n" + t1 + ";resources;" + name_b + ";" + d +
           ";0.5 CPUs\n" + t1 + ";delai;Alpha;gpu_app|GPU App;;" + std::to_string(base - 600) +
           ";" + std::to_string(base + 3600) + "\n" + t1 + ";resources;" + name_c + ";" + g +
           ";0.1 CPUs, 1 NVIDIA GPU\n" + t1 + ";active_project;Alpha;Fixture CPU;8;2400;" + h +
           "00\n"
           "projet;http://alpha.example/;Alpha\n"
           "12:01:01 (42): cycle2\n" +
           t2 + ";upload;" + d + ";1500.000000;3000.500000\n" + t2 +
           ";download;Alpha;astro|Astro Search;1000.000000;;3000.500000\n" + t2 + ";conso|wu_a" +
           h + ";" + d + ";1048575;2097151;3000000\n" + t2 + ";check|wu_a" + h + ";" + d +
           ";59|50;1500|1400\n" + t2 + ";occupation;" + d + ";1.5;2;4.25\n" + t2 + ";duree|wu_a" +
           h + ";" + d + ";3000.500000;3100.250000;\n" + t2 + ";run;" + name_a + ";" + d +
           ";3;1 CPUs;\n" + t2 + ";download;Alpha;gpu_app|GPU App;20000.000000;cuda;400\n" + t2 +
           ";conso|wu_c" + h + ";" + g + ";500000\n" + t2 + ";duree|wu_c" + h + ";" + g +
           ";400;900;\n" + t2 + ";run;" + name_c + ";" + g + ";1;0.1 CPUs, 1 NVIDIA GPU;\n" + t3 +
           ";New_wu;Alpha;astro|Astro Search;5\n" + t2 +
           ";Dl_app;Alpha;astro|Astro Search;4096.000000;\n" + t2 + ";run;" + name_b + ";" + d +
           ";2;0.5 CPUs\n" + "Activetask\t" + d + ";0.5 CPUs\n";
}

// `count` copies of a list element, as a list field's text.
inline std::string repeated(const std::string& element, size_t count) {
    std::string list;
    list.reserve(count * (element.size() + 1));
    for (size_t i = 0; i < count; ++i) list += (i ? ";" : "") + element;
    return list;
}

// The reading lists of one finished task, as list fields' texts ("" for a list it lacks).
struct ReadingLists {
    std::string slots, sets, pairs;
};

// A journal of `tasks` finished tasks named PREFIX_N_0, each closed with the same reading lists.
inline std::string readings_journal(int tasks, const ReadingLists& lists,
                                    const std::string& prefix = "wu") {
    const std::string d = "Fixture CPU;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;",
                      t = "1700000000;";
    std::string text =
        "12:00:00 (42): method 3;2400\nLongueur_wu;120\nCredit_cycle;7.000000;2\n"
        "12:00:01 (42): cycle1\nhostid;1\np_model;Fixture CPU;8;8\n";
    for (int i = 0; i < tasks; ++i) {
        const std::string wu = prefix + "_" + std::to_string(i);
        if (!lists.sets.empty()) text += t + "conso|" + wu + ";" + d + ";" + lists.sets + "\n";
        if (!lists.pairs.empty()) text += t + "check|" + wu + ";" + d + ";" + lists.pairs + "\n";
        if (!lists.slots.empty()) text += t + "occupation;" + d + ";" + lists.slots + "\n";
        text += t + "run;" + wu + "_0;" + d + ";1;1 CPUs;\n";
    }
    return text;
}

}  // namespace sample
