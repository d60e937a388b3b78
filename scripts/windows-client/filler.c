/* The filler task of the Windows client test: a plain Windows program, no BOINC runtime, that
 * the client runs beside Sondrel so that Sondrel has another task to watch. It reads its
 * duration in seconds from its input file, keeps a scratch file of 64 KiB in its slot (so the
 * slot has a size to measure), works for that long while the client watches it, writes its
 * output where the output's link file points and tells the client it has finished. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* The client gives each input and output as a small file in the slot holding
 * <soft_link>PATH</soft_link>, PATH relative to the slot. */
static void resolve(const char* name, char* path, size_t size) {
    char text[1024] = {0};
    FILE* f = fopen(name, "rb");
    snprintf(path, size, "%s", name);
    if (!f) return;
    fread(text, 1, sizeof text - 1, f);
    fclose(f);
    const char* start = strstr(text, "<soft_link>");
    const char* end = strstr(text, "</soft_link>");
    if (start && end && end > start) {
        start += strlen("<soft_link>");
        snprintf(path, size, "%.*s", (int)(end - start), start);
    }
}

int main(void) {
    char path[1024];
    int seconds = 60;
    resolve("in", path, sizeof path);
    FILE* in = fopen(path, "rb");
    if (in) {
        if (fscanf(in, "%d", &seconds) != 1) seconds = 60;
        fclose(in);
    }
    FILE* scratch = fopen("scratch.bin", "wb");
    if (scratch) {
        static char block[65536];
        memset(block, 'f', sizeof block);
        fwrite(block, 1, sizeof block, scratch);
        fclose(scratch);
    }
    /* Busy in short bursts, so that CPU time grows without holding a core. */
    for (int i = 0; i < seconds; i++) {
        DWORD until = GetTickCount() + 100;
        volatile unsigned long x = 0;
        while (GetTickCount() < until) x++;
        Sleep(900);
    }
    resolve("out", path, sizeof path);
    FILE* out = fopen(path, "wb");
    if (out) {
        fprintf(out, "filler task done after %d s\n", seconds);
        fclose(out);
    }
    FILE* done = fopen("boinc_finish_called", "wb");
    if (done) {
        fputs("0\n", done);
        fclose(done);
    }
    return 0;
}
