// Linked into every test program. The host library attaches its segments while it
// loads, before main and before anything of the program could set the environment, so
// it looks for this symbol instead: with it, and no RAVN_TEST_SHM_KEY set by a parent,
// the process takes shared-memory keys of its own and never touches a real
// installation's segments.
extern "C" {
extern const char ravn_test_shm_key_default[];
const char ravn_test_shm_key_default[] = "auto";
}
