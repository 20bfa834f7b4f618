// The ledger of a billing period.
pub(crate) struct Ledger<T> {
    entries: Vec<T>,
}

pub enum EntryKind {
    Debit,
    Credit,
}

unsafe trait Settle {}

struct 3D;
