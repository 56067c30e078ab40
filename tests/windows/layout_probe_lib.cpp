// A DLL that lives only in _internal, for the layout test.
extern "C" __declspec(dllexport) const char* kavori_layout_probe() { return "loaded from _internal"; }
