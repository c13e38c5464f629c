// A small library the module-cache tests load, linked three ways: with a
// CodeView record naming a PDB, with a build-id record and with none.

extern "C" __declspec(dllexport) int TraceModuleFirst() { return 1; }
extern "C" __declspec(dllexport) int TraceModuleSecond() { return 2; }
