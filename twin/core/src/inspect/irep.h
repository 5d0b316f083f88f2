// Inspection records: one measured inspection kept for good as a JSON file in the folder
// "_inspections" of the programs' folder, named after the program and the inspection's time,
// written once and never over, and loaded by name or the newest one.
#pragma once

#include <cstddef>
#include <cstdint>

// The name made file-safe: letters, digits, '-', '_' and '.' (not first) stay, every other byte
// becomes '_'; a null or empty name gives "features".
void irep_safe(const char *name, char *out, size_t size);
// The first free record name for the program (null: none) and the time "YYYY-MM-DDTHH:MM:SS...",
// and its path; the records folder is made when missing. 1, or 0 with a sentence.
int irep_record_name(const char *program, const char *time, char *path, size_t path_size, char *name,
                     size_t name_size, char *err, size_t err_size);
// Writes the bytes at the path, which must not exist yet, and fills the SHA-256 hex (65 bytes).
int irep_record_write(const char *path, const char *bytes, size_t len, char sha256[65], char *err, size_t err_size);
// The record by its name (with or without ".json"), or the newest for "last", "" or null: its
// whole text (the caller frees it), its length, name and path; null with a sentence.
char *irep_record_load(const char *name, size_t *len, char *path, size_t path_size, char *name_out, size_t name_size,
                       char *err, size_t err_size);
// The audit entry of a record just written: "program.inspection" with its file's SHA-256 and
// the result's counts.
void irep_audit_record(const char *id, const char *path, const char *sha256, int checks, int ok, int out,
                       int not_measured, int features_not_measured, const char *by, const char *machine);

struct json_node;

// Report options: inches, US letter paper, an English PDF, uncompressed PDF contents, and the
// PDF's CJK font (0 none, 1 Chinese, 2 Japanese). The CSV reads only inch.
struct irep_opts_t {
    bool inch;
    bool letter;
    bool english;
    bool plain;
    int cjk;
};

// True for the 18 languages the PDF's WinAnsi fonts write.
bool irep_latin(const char *tag);
// 1 for Chinese, 2 for Japanese, else 0.
int irep_cjk(const char *tag);
// The record as a CSV report (BOM, CRLF) or a PDF report: a new buffer the caller frees and its
// length, or null.
char *irep_csv(json_node *record, const char *sha256, const irep_opts_t *opts, size_t *len);
uint8_t *irep_pdf(json_node *record, const char *sha256, const irep_opts_t *opts, size_t *len);

// The report files just written: paths (empty when not asked for), SHA-256, sizes, and whether an
// identical file was already there and kept.
struct irep_files_t {
    char csv[1024], pdf[1024];
    char csv_sha256[65], pdf_sha256[65];
    size_t csv_bytes, pdf_bytes;
    bool csv_kept, pdf_kept;
};

// The verdict on a record or report file against the audit log.
struct irep_check_t {
    char sha256[65];
    bool found;
    char ts[48], act[64], msg[400];
    bool chain_whole;
    char chain[600];   // the chain check's verdict, in English
};

// Renders the record's reports (kinds: bit 0 CSV, bit 1 PDF) into the folder (null: the reports
// folder) under the first name that is free or already holds the same bytes. 1, or 0 with a
// sentence.
int irep_write(const char *record, size_t len, const char *name, const char *folder, int kinds,
               const irep_opts_t *opts, irep_files_t *out, char *err, size_t err_size);
// The audit entry "program.inspection_report" of the files just written.
void irep_audit_report(const char *name, const char *record_sha256, const irep_files_t *files, const char *by,
                       const char *machine);
// Hashes the file and looks for the audit entry that wrote it; 1 when the file could be read.
int irep_verify(const char *path, irep_check_t *out, char *err, size_t err_size);
