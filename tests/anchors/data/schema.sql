-- The billing schema.
CREATE TABLE IF NOT EXISTS [public].[Users] (
    id BIGINT PRIMARY KEY
);

create table "billing"."Invoices" (id bigint);
create table `audit_trail` (id int);
CREATE TABLE orders$2024 (id int);
created table not_this (id int);
recreate table nor_this (id int);
CREATE TABLE [unclosed
