// Binding types the registrar must refuse, one per build symbol, each
// compiled with the binding's own sources.
#if BAD_SUPERCLASS
namespace Foundation {
	// A generated class over a system class that has no native declaration
	// for generated code to derive from.
	public class BadDate : NSDate {
	}
}
#elif BAD_MODEL_SUBCLASS
namespace Foundation {
	// Generated code defines no subclasses of protocol models.
	public class BadCacheDelegate : NSCacheDelegate {
	}
}
#endif
