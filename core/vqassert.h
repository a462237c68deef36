#ifndef VELMORAN_CORE_VQASSERT_H
#define VELMORAN_CORE_VQASSERT_H

// A failed internal check writes one timestamped error line to the log and
// lets the program go on along its normal path; it never stops the program.
void vqassert(const char* expr, const char* file, int line);

// Checks `cond`; the report names the expression as written.
#define VQASSERT(cond) \
    do { if (!(cond)) vqassert(#cond, __FILE__, __LINE__); } while (0)

// Reports a failed check under a given text (where the check is a path
// taken, not an expression at hand).
#define VQFAIL(text) vqassert(text, __FILE__, __LINE__)

#endif
