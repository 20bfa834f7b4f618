# A model and its migration, as a Rails app writes them.
module Billing::Invoices
  class LedgerEntry < ApplicationRecord
    self.table_name = 'legacy_ledger_entries'
    belongs_to :account
  end
end

class CreateLineItems < ActiveRecord::Migration[7.0]
  def change
    create_table :line_items do |t|
      t.string :sku
    end
    create_table("audit_log")
  end
end
